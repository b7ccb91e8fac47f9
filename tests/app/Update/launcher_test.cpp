// The launcher decision: which role the process takes and whether it runs the installed image as a child.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "app/Update/Update.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"

namespace {

// Each test starts and ends with APP_CALLED unset and Update reset. Both outlive a test: the
// variable belongs to the whole process, and Update::initialize() sets it when it goes into
// recovery, so a leftover would push the next test into the normal role.
class Launcher : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    unsetenv("APP_CALLED");
    Update::reset();
  }
  void TearDown() override {
    unsetenv("APP_CALLED");
    Update::reset();
  }

  // Installs a shell script as the application image; it records the APP_CALLED it saw in "child_ran".
  void installChild(const std::string& tail) {
    std::string image = port::path(Update::kImagePath);
    mkdir(port::path("/home").c_str(), 0755);
    // The redirection creates child_ran even when APP_CALLED is unset, so the file proves the run
    // and its content shows the value. The tail comes after it, so a script that kills itself has
    // already left its record. The temporary stream closes at the end of this statement, before
    // anything executes the file.
    std::ofstream(image) << "#!/bin/sh\nprintf '%s' \"$APP_CALLED\" > \"$QUINTARVELLO_DATA/child_ran\"\n" << tail;
    chmod(image.c_str(), 0755);
  }
  bool childRan() const { return access(data.file("child_ran").c_str(), F_OK) == 0; }
};

// GPIO 40 at 1 and an installed image would otherwise start a child, so only APP_CALLED can
// account for childRan() being false here.
TEST_F(Launcher, WithAppCalledRunsNormallyWhateverGpio40Reads) {
  setenv("APP_CALLED", "1", 1);
  port::host::write_sim_file("sim/gpio/40", "1\n");
  installChild("");
  LogCapture log;
  Update::initialize();
  EXPECT_TRUE(Update::isEnabled());
  EXPECT_FALSE(Update::isRecovery());
  EXPECT_FALSE(childRan());
  EXPECT_TRUE(log.contains("I (Update): initialized\n"));
  EXPECT_TRUE(log.contains("I (Update): Started main app\n"));
}

TEST_F(Launcher, Gpio40HighRunsTheImageWithAppCalledThenRecovery) {
  // However the application ends, the launcher continues in recovery mode.
  // How it ended is logged.
  struct Ending {
    const char* script;
    const char* line;
  };
  // In the script $$ is the shell's own process ID, so the shell itself dies by the signal and the
  // launcher sees a signal, not an exit status.
  const Ending endings[] = {{"exit 0\n", "I (Update): application ended with status 0\n"},
                            {"exit 7\n", "I (Update): application ended with status 7\n"},
                            {"kill -SEGV $$\n", "W (Update): application ended by signal 11 (Segmentation fault)\n"},
                            {"kill -KILL $$\n", "W (Update): application ended by signal 9 (Killed)\n"}};
  for (const Ending& e : endings) {
    const char* ending = e.script;
    SCOPED_TRACE(ending);
    // The pass before left recovery mode, APP_CALLED and child_ran behind. The variable would
    // select the normal role, and the old file would satisfy childRan() without a run.
    Update::reset();
    unsetenv("APP_CALLED");
    unlink(data.file("child_ran").c_str());
    port::host::write_sim_file("sim/gpio/40", "1\n");
    installChild(ending);
    LogCapture log;
    Update::initialize();
    ASSERT_TRUE(childRan());
    EXPECT_EQ(data.read("child_ran"), "1");
    EXPECT_TRUE(Update::isRecovery());
    EXPECT_TRUE(log.contains("I (Update): running update app\n"));
    EXPECT_TRUE(log.contains(e.line)) << log.text();
    ASSERT_NE(getenv("APP_CALLED"), nullptr);
    EXPECT_STREQ(getenv("APP_CALLED"), "1");
  }
}

TEST_F(Launcher, Gpio40NotHighGoesStraightToRecovery) {
  // "01" equals one as a number, so reading the level numerically would fail this case.
  for (const char* level : {"0\n", "x\n", "01\n"}) {
    SCOPED_TRACE(level);
    Update::reset();
    unsetenv("APP_CALLED");
    port::host::write_sim_file("sim/gpio/40", level);
    installChild("");
    LogCapture log;
    Update::initialize();
    EXPECT_FALSE(childRan());
    EXPECT_TRUE(Update::isRecovery());
    EXPECT_TRUE(log.contains("I (Update): running update app\n"));
  }
}

// No image is installed, so the start fails, and the launcher ends up in recovery just as after a
// child that has ended.
TEST_F(Launcher, MissingImageEndsAtOnceInRecovery) {
  port::host::write_sim_file("sim/gpio/40", "1\n");
  LogCapture log;
  Update::initialize();
  EXPECT_TRUE(Update::isRecovery());
  EXPECT_TRUE(log.contains("running update app"));
}

// A command that gives no level is not treated as a low level: a low level leads to recovery,
// while this leaves the normal role and APP_CALLED unset.
TEST_F(Launcher, FailingOrSilentCommandRunsNormally) {
  // "fail" makes the stand-in exit with an error and print nothing.
  port::host::write_sim_file("sim/gpio/40", "fail\n");
  installChild("");
  LogCapture log;
  Update::initialize();
  EXPECT_TRUE(Update::isEnabled());
  EXPECT_FALSE(Update::isRecovery());
  EXPECT_FALSE(childRan());
  EXPECT_EQ(getenv("APP_CALLED"), nullptr);
  EXPECT_FALSE(log.contains("running update app"));
}

TEST_F(Launcher, CommandThatCannotStartRunsNormally) {
  // Stand-ins that do not resolve first: the platform refuses every command.
  std::string empty = data.file("nostandins");
  mkdir(empty.c_str(), 0755);
  setenv(port::kStandinDirEnv, empty.c_str(), 1);
  port::set_data_dir(data.path());
  installChild("");
  Update::initialize();
  unsetenv(port::kStandinDirEnv);
  port::set_data_dir(data.path());
  EXPECT_FALSE(Update::isRecovery());
  EXPECT_FALSE(childRan());
}

TEST_F(Launcher, FormatIsUpd) {
  EXPECT_STREQ(Update::getFormat(), "upd");
}

}  // namespace
