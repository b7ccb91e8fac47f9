// The start-up that constructing a board runs: MIDI source, GPIO line 26, the thread pinning loop and the set-up
// script piped into the root shell, seen through the host stand-ins; the CORE board's clock pinning.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/PlenxProBsp.h"
#include "app/PlenxProCoreBsp.h"
#include "app/Update/Update.h"
#include "porting/host/port_host.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "tests/app/RecoveryMode.h"
#include "tests/support/TestSupport.h"
#include "zuro/Control.h"

namespace {

class BoardStartup : public qvtest::DataDirTest {
 protected:
  void SetUp() override {
    Control::resetForTest();
    Update::reset();
    unsetenv("APP_CALLED");
  }
  void TearDown() override {
    Update::reset();
    unsetenv("APP_CALLED");
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(data.file("sim/commands.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("gpioget", 0) != 0) lines.push_back(line);  // the launcher's own read
    }
    return lines;
  }
};

TEST_F(BoardStartup, ProBoardRunsTheStartUpInOrder) {
  auto* board = new PlenxProBsp();
  EXPECT_EQ(Board::board, board);
  EXPECT_EQ(commands(), (std::vector<std::string>{"gpioset 0 26=0", Cm4Bsp::kPinThreadsCommand, "sudo /bin/bash"}));
  EXPECT_EQ(data.read("sim/gpio/26"), "0\n");
  EXPECT_EQ(data.read("sim/sudo/0.args"), "/bin/bash\n");
  EXPECT_EQ(data.read("sim/sudo/0.stdin"), std::string("RECOVERY=0\n") + Cm4Bsp::usbGadgetScript);

  Source* midi = Control::getSource("midi");
  ASSERT_NE(midi, nullptr);
  EXPECT_STREQ(midi->getLabel(), "MIDI");
  Source* ctrl = Control::getSource("ctrl");
  ASSERT_NE(ctrl, nullptr);
  EXPECT_STREQ(ctrl->getLabel(), "Ctrl");
  EXPECT_EQ(board->idleTime.load(), 30);
  EXPECT_FALSE(board->ccw.load());
  EXPECT_EQ(board->heel.load(), 1.0f);
  EXPECT_EQ(board->toe.load(), 0.0f);
  EXPECT_EQ(board->pedalValue.load(), 0.0f);
  EXPECT_NE(board->pedal, nullptr);
}

TEST_F(BoardStartup, RecoveryModeTellsTheScript) {
  enter_recovery_mode();
  new PlenxProCoreBsp();
  EXPECT_EQ(commands(), (std::vector<std::string>{"gpioset 0 26=0", Cm4Bsp::kPinThreadsCommand, "sudo /bin/bash"}));
  EXPECT_EQ(data.read("sim/sudo/0.stdin"), std::string("RECOVERY=1\n") + Cm4Bsp::usbGadgetScript);
}

TEST_F(BoardStartup, WithoutARootShellConstructionGoesOn) {
  // A stand-in folder without sudo: every command is refused and the pipe cannot be opened.
  std::string empty = data.file("no-standins");
  mkdir(empty.c_str(), 0755);
  setenv(port::kStandinDirEnv, empty.c_str(), 1);
  port::set_data_dir(data.path());
  testing::internal::CaptureStderr();
  auto* board = new PlenxProBsp();
  std::string errors = testing::internal::GetCapturedStderr();
  unsetenv(port::kStandinDirEnv);
  port::set_data_dir(data.path());
  EXPECT_NE(errors.find("Failed to open pipe to bash"), std::string::npos) << errors;
  EXPECT_EQ(Board::board, board);
  EXPECT_NE(Control::getSource("ctrl"), nullptr);
}

TEST_F(BoardStartup, ShellThatIsGoneDoesNotEndTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // nobody reads: every write fails with EPIPE
  FILE* shell = fdopen(fds[1], "w");
  ASSERT_NE(shell, nullptr);
  Cm4Bsp::feedSetupShell(shell, false);
  fclose(shell);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));  // the thread's mask is back as it was
}

TEST_F(BoardStartup, CoreBoardPinsEveryCpuClock) {
  LogCapture log;
  auto* board = new PlenxProCoreBsp();
  for (int cpu = 0; cpu < 4; cpu++) {
    std::string folder = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
    EXPECT_EQ(data.read(folder + "scaling_min_freq"), "1500000") << cpu;
    EXPECT_EQ(data.read(folder + "scaling_max_freq"), "1500000") << cpu;
  }
  EXPECT_FALSE(log.contains("Cannot set CPU"));
  EXPECT_EQ(board->idleTime.load(), 30);
  EXPECT_EQ(board->gpio, nullptr);
  EXPECT_EQ(board->heel.load(), 1.0f);
  EXPECT_EQ(board->toe.load(), 0.0f);
  EXPECT_EQ(Control::getSource("ctrl"), nullptr);  // no pedal on CORE
  EXPECT_NE(Control::getSource("midi"), nullptr);
}

TEST_F(BoardStartup, CoreCpuThatRefusesItsMinimumIsReportedAlone) {
  // A folder where CPU2's minimum file should be: that write fails; its maximum is still written.
  std::string minimum = data.file("sys/devices/system/cpu/cpu2/cpufreq/scaling_min_freq");
  ASSERT_EQ(unlink(minimum.c_str()), 0);
  ASSERT_EQ(mkdir(minimum.c_str(), 0755), 0);
  // CPU3 has no clock files at all.
  std::system(("rm -rf '" + data.file("sys/devices/system/cpu/cpu3") + "'").c_str());
  LogCapture log;
  new PlenxProCoreBsp();
  EXPECT_EQ(data.read("sys/devices/system/cpu/cpu2/cpufreq/scaling_max_freq"), "1500000");
  EXPECT_EQ(data.read("sys/devices/system/cpu/cpu1/cpufreq/scaling_min_freq"), "1500000");
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.find("ERROR") != std::string::npos) errors.push_back(line);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"ERROR (PlenxCore): Cannot set CPU2 to 1500 MHz",
                                              "ERROR (PlenxCore): Cannot set CPU3 to 1500 MHz"}));
}

// A clock file, or its folder, that is a link (to a file outside the data folder, to a name not there, to a folder
// outside) is not written through: what it leads to is left as it was, and that CPU's clock is said not set. Clock
// files that are second names of files outside (hard links) are made new in their place, set, and the files outside
// left as they were. One board a case: a board lives as long as the process.
enum class ClockLink { kToAFile, kToNothing, kFolderToAFolder, kSecondNames };

class CoreClockLinks : public BoardStartup, public testing::WithParamInterface<ClockLink> {};

TEST_P(CoreClockLinks, AreNeverWrittenThrough) {
  const ClockLink link = GetParam();
  const std::string folder = data.file("sys/devices/system/cpu/cpu2/cpufreq");
  const std::string outside = data.file("outside");
  std::filesystem::remove_all(folder);
  if (link == ClockLink::kFolderToAFolder) {
    std::filesystem::create_directory(outside);
    std::filesystem::create_directory_symlink(outside, folder);
  } else if (link == ClockLink::kSecondNames) {
    std::filesystem::create_directory(folder);
    std::ofstream(outside) << "theirs";
    std::ofstream(outside + "2") << "mine too\n";
    std::filesystem::create_hard_link(outside, folder + "/scaling_min_freq");
    std::filesystem::create_hard_link(outside + "2", folder + "/scaling_max_freq");
  } else {
    std::filesystem::create_directory(folder);
    if (link == ClockLink::kToAFile) std::ofstream(outside) << "theirs";
    std::filesystem::create_symlink(outside, folder + "/scaling_min_freq");
  }
  LogCapture log;
  new PlenxProCoreBsp();
  if (link == ClockLink::kFolderToAFolder) {
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written in the folder a link leads to";
  } else if (link == ClockLink::kToAFile) {
    EXPECT_EQ(data.read("outside"), "theirs");
  } else if (link == ClockLink::kSecondNames) {
    EXPECT_EQ(data.read("outside"), "theirs");
    EXPECT_EQ(data.read("outside2"), "mine too\n");
    EXPECT_EQ(data.read("sys/devices/system/cpu/cpu2/cpufreq/scaling_min_freq"), "1500000");
    EXPECT_EQ(data.read("sys/devices/system/cpu/cpu2/cpufreq/scaling_max_freq"), "1500000");
  } else {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << "made through the link";
  }
  const size_t unset = link == ClockLink::kSecondNames ? 0u : 1u;
  EXPECT_EQ(qvtest::count_of(log.text(), "ERROR (PlenxCore): Cannot set CPU2 to 1500 MHz\n"), unset) << log.text();
  EXPECT_EQ(data.read("sys/devices/system/cpu/cpu1/cpufreq/scaling_min_freq"), "1500000");
}

INSTANTIATE_TEST_SUITE_P(Cpu2, CoreClockLinks,
                         testing::Values(ClockLink::kToAFile, ClockLink::kToNothing, ClockLink::kFolderToAFolder,
                                         ClockLink::kSecondNames),
                         [](const testing::TestParamInfo<ClockLink>& param) {
                           switch (param.param) {
                             case ClockLink::kToAFile:
                               return "MinimumALinkToAFileOutside";
                             case ClockLink::kToNothing:
                               return "MinimumALinkToANameNotThere";
                             case ClockLink::kSecondNames:
                               return "LimitsSecondNamesOfFilesOutside";
                             case ClockLink::kFolderToAFolder:
                               break;
                           }
                           return "CpufreqFolderALinkToAFolderOutside";
                         });

TEST_F(BoardStartup, ProBoardLeavesTheClocksAlone) {
  new PlenxProBsp();
  EXPECT_EQ(data.read("sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq"), "600000\n");
  EXPECT_EQ(data.read("sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq"), "1500000\n");
}

}  // namespace
