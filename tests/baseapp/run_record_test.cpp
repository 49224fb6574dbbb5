#include "baseapp/run_record.h"

#include <gtest/gtest.h>

#include "baseapp/status.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace baseapp {
namespace {

TEST(RunRecord, StartsAndHowTheLastRunEnded) {
  testsupport::TempDir dir("run_record_test");
  status::Clear();
  RecordStart(dir.Path());
  EXPECT_EQ(status::Get("station.starts"), 1);
  EXPECT_TRUE(status::Get("station.lastExit").is_null()) << "the first run has no last one";

  RecordExit("a stop signal");
  RecordStart(dir.Path());
  EXPECT_EQ(status::Get("station.starts"), 2);
  EXPECT_EQ(status::Get("station.lastExit"), "a stop signal");
  EXPECT_TRUE(status::Get("station.lastExitAt").is_number_integer());

  // No end recorded: killed, crashed or the power went.
  RecordStart(dir.Path());
  EXPECT_EQ(status::Get("station.starts"), 3);
  EXPECT_EQ(status::Get("station.lastExit"),
            "ended without an ordered stop (killed, crashed or power cut)");

  RecordFatal(
      "select error(Input/output error), \"/dev/ttymxc2\" serial port receiving thread abort!!!");
  RecordExit("a stop signal");  // a fatal end is the end: nothing overwrites it
  RecordStart(dir.Path());
  EXPECT_EQ(status::Get("station.lastExit"),
            "fatal error: select error(Input/output error), \"/dev/ttymxc2\" serial port "
            "receiving thread abort!!!");

  // A damaged record starts the count again rather than stopping the station.
  testsupport::WriteFile(dir.Path("run.json"), std::string("\0\0\0{", 4));
  RecordStart(dir.Path());
  EXPECT_EQ(status::Get("station.starts"), 1);
  status::Clear();
}

}  // namespace
}  // namespace baseapp
