// How often the station started and how its last run ended, kept across runs
// in VarDir/run.json, for the status: a start after a crash or a fatal error
// says so instead of only showing a short uptime.
#pragma once

#include <string>

namespace baseapp {

/// Counts this start and publishes the count and the last run's end
/// ("station.starts", "station.lastExit", "station.lastExitAt"). A run that
/// ended with neither RecordExit nor a fatal record is reported as one that
/// ended without an ordered stop. Writes the record durably.
void RecordStart(const std::string& varDir);
/// The run ends in order, for `reason`.
void RecordExit(const std::string& reason);
/// The run ends on a fatal log record (called just before the process ends).
void RecordFatal(const std::string& message);

}  // namespace baseapp
