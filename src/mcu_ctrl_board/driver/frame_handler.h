// The MCU frame handler on an abstract receive buffer. The serial port is the
// real line; the fuzzer drives the handler through a fake one.
#pragma once

#include <cstdint>

namespace mcb {

/// What the handler needs from a serial port. Exists so tests can drive the
/// handler without a device.
class Line {
 public:
  virtual ~Line() = default;
  virtual const uint8_t* Buffer() = 0;
  virtual int Bytes() = 0;
  virtual void Clear() = 0;
  /// One write; the number of bytes written or -1.
  virtual int Send(const uint8_t* data, int length) = 0;
  virtual const char* LogPrefix() = 0;
  /// Logs the buffer as hex at a driver level.
  virtual void Dump(int level) = 0;
};

/// Inspects the buffer after a byte arrived (or the line went quiet), handles a
/// complete frame and answers it. Always 1.
int32_t HandleReceived(Line& line);

/// Creates the locks without opening a port, for driving HandleReceived
/// directly; MCBComExit undoes it. Same results as MCBComInit.
int OpenWithoutPort();

}  // namespace mcb
