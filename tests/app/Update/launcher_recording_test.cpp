// A recording the application made outlives the application: whatever stops it, the launcher that goes on in
// recovery mode (in the same environment, so with the same codec named) leaves the file as the application wrote it.
// So does a launcher that never starts the application (GPIO 40 at 0, no image): it leaves the recording of an
// earlier run as it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "porting/host/port_host.h"
#include "porting/port_paths.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

constexpr int kInputFrames = 24000;  // half a second

// A 48 kHz WAV of a sine in every channel: mono 16-bit as an input, stereo 24-bit as a recording.
void write_sine(const std::string& path, int frames, uint16_t channels = 1, uint16_t bytes = 2) {
  std::vector<char> data;
  for (int i = 0; i < frames; i++) {
    const auto v = static_cast<int32_t>(9000 * std::sin(2 * M_PI * 440.0 * i / 48000.0)) << (8 * bytes - 16);
    for (int c = 0; c < channels; c++) {
      for (int b = 0; b < bytes; b++) data.push_back(static_cast<char>(v >> (8 * b)));
    }
  }
  std::ofstream f(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto size = static_cast<uint32_t>(data.size());
  f << "RIFF";
  u32(36 + size);
  f << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(48000);
  u32(48000u * channels * bytes);
  u16(static_cast<uint16_t>(channels * bytes));
  u16(static_cast<uint16_t>(8 * bytes));
  f << "data";
  u32(size);
  f.write(data.data(), size);
}

// Frames of a stereo 24-bit WAV as its header states them, or -1 when the header is not one or the file does
// not hold the whole data chunk it announces.
long wav_frames(const std::vector<uint8_t>& file) {
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(&file[8], "WAVE", 4) != 0) return -1;
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = u32(at + 4);
    if (std::memcmp(&file[at], "data", 4) == 0) {
      return at + 8 + size <= file.size() && size % 6 == 0 ? static_cast<long>(size / 6) : -1;
    }
    at += 8 + size + (size & 1);
  }
  return -1;
}

// Appends what the launcher and its application print until `needle` has appeared at or after `from`, the
// output ends or the limit passes; whether it appeared.
bool read_until(int fd, std::string& text, const std::string& needle, size_t from, int limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  char buffer[4096];
  while (text.find(needle, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The launcher's child, from the kernel's list of its children.
pid_t child_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  long child = 0;
  return in >> child ? static_cast<pid_t>(child) : 0;
}

struct Stop {
  const char* name;
  int signal;
  enum Target { Group, Launcher, Child } target;
  bool recovery;  // the launcher goes on in recovery mode afterwards
  // How the launcher is started; without the application it is left in recovery mode with the recording of an
  // earlier run.
  enum Launch { Application, Gpio40Low, NoImage } launch = Application;
};

void PrintTo(const Stop& stop, std::ostream* os) {
  *os << stop.name;
}

class LauncherRecording : public qvtest::DataDirTest, public testing::WithParamInterface<Stop> {};

TEST_P(LauncherRecording, TheApplicationsRecordingIsKeptWholeAfterItEnds) {
  const Stop& c = GetParam();
  const bool application = c.launch == Stop::Application;
  std::string image = port::path("/home/app_run");
  mkdir(port::path("/home").c_str(), 0755);
  if (c.launch != Stop::NoImage) {
    ASSERT_EQ(std::system(("cp '" + std::string(QV_APP_BINARY) + "' '" + image + "'").c_str()), 0);
  }
  port::host::write_sim_file("sim/gpio/40", c.launch == Stop::Gpio40Low ? "0\n" : "1\n");
  port::host::write_sim_file("sim/gpio/2", "0\n");
  const std::string input = port::data_dir() + "/in.wav";
  const std::string output = port::data_dir() + "/rec.wav";
  write_sine(input, kInputFrames);
  std::vector<uint8_t> made;
  if (!application) {
    write_sine(output, kInputFrames, 2, 3);
    made = qvtest::read_binary(output);
  }

  // A SIGQUIT leaves no core file of the application behind.
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const std::string audio = "wav-fast:" + input + ":" + output;
  const std::string address = "127.78." + std::to_string(getpid() % 250 + 1) + "." +
                              std::to_string(c.signal + 10 + 40 * static_cast<int>(c.launch));
  setenv("QUINTARVELLO_AUDIO", audio.c_str(), 1);
  setenv("QUINTARVELLO_LISTEN", address.c_str(), 1);
  unsetenv("APP_CALLED");

  const qvtest::GroupProcess unit = qvtest::spawn_in_own_group(QV_APP_BINARY);
  const pid_t pid = unit.pid;
  const int out = unit.out;
  const int spawned = pid == -1 ? -1 : 0;
  unsetenv("QUINTARVELLO_AUDIO");
  unsetenv("QUINTARVELLO_LISTEN");
  ASSERT_EQ(spawned, 0);

  std::string text;
  bool recorded = !application;
  pid_t child = 0;
  if (application) {
    const std::string written = "I (WAV): " + output + " written (";
    recorded = read_until(out, text, written, 0, 120);
    if (recorded) made = qvtest::read_binary(output);
    child = child_of(pid);
    if (recorded) {
      if (c.target == Stop::Group) kill(-pid, c.signal);
      if (c.target == Stop::Launcher) kill(pid, c.signal);
      if (c.target == Stop::Child && child > 0) kill(child, c.signal);
    }
  }
  // In recovery mode the launcher starts its own codec, the WAV codec named in the same environment.
  const size_t ended = text.size();
  bool restarted = false;
  bool stopped = false;
  if (recorded && c.recovery) {
    restarted = read_until(out, text, "running update app", ended, 120) &&
                read_until(out, text, "I (WAV): playing ", text.find("running update app", ended), 120);
    // The whole line, which says what becomes of the output.
    if (restarted) restarted = read_until(out, text, "\n", text.find("I (WAV): playing ", ended), 120);
  } else if (recorded) {
    stopped = read_until(out, text, "I (Update): launcher stopped\n", ended, 120);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out);

  ASSERT_TRUE(recorded) << text;
  if (application) {
    ASSERT_GT(child, 0) << text;
  } else {
    EXPECT_EQ(text.find("I (Update): Started main app"), std::string::npos) << text;
  }
  if (c.launch == Stop::NoImage) {
    EXPECT_NE(text.find("ERROR (Update): cannot start "), std::string::npos) << text;
  }
  if (c.recovery) {
    ASSERT_TRUE(restarted) << text;
  } else {
    ASSERT_TRUE(stopped) << text;
  }
  // The log tells of a recording only when there is one: the application's, once its engine started.
  if (application) {
    EXPECT_NE(text.substr(0, ended).find("I (WAV): recording to " + output + "\n"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("recording to", ended), std::string::npos) << text;
  if (c.recovery) {
    // Recovery mode announces no recording: its codec line names the input alone, and the line before it says
    // that nothing is recorded there and what becomes of the file named.
    const std::string recovery = text.substr(ended);
    const std::string playing =
        "I (WAV): playing " + input + " (" + std::to_string(kInputFrames) + " frames, as fast as possible)\n";
    const std::string kept =
        application
            ? "I (Codec): " + output + " is the application's recording, kept; nothing is recorded in recovery mode\n"
            : "I (Codec): nothing is recorded in recovery mode; " + output +
                  " is left as it was (an earlier recording is kept)\n";
    EXPECT_NE(recovery.find(playing), std::string::npos) << text;
    EXPECT_NE(recovery.find(kept), std::string::npos) << text;
  }
  EXPECT_EQ(wav_frames(made), kInputFrames) << text;
  const std::vector<uint8_t> kept = qvtest::read_binary(output);
  EXPECT_EQ(kept.size(), made.size()) << text;
  EXPECT_TRUE(kept == made) << "the recording changed\n" << text;
  EXPECT_EQ(wav_frames(kept), kInputFrames) << text;
}

// Ctrl-C and Ctrl-\ reach the whole group (the launcher ignores them while its application runs); SIGTERM to the
// launcher is passed on to the application and then ends the launcher; a crash ends the application alone. A
// launcher that starts no application goes on in recovery mode at once, and is then stopped by the test.
INSTANTIATE_TEST_SUITE_P(Stops, LauncherRecording,
                         testing::Values(Stop{"Interrupt", SIGINT, Stop::Group, true},
                                         Stop{"Quit", SIGQUIT, Stop::Group, true},
                                         Stop{"LauncherTerm", SIGTERM, Stop::Launcher, false},
                                         Stop{"ChildTerm", SIGTERM, Stop::Child, true},
                                         Stop{"ChildKill", SIGKILL, Stop::Child, true},
                                         Stop{"Gpio40Low", 0, Stop::Group, true, Stop::Gpio40Low},
                                         Stop{"NoImage", 0, Stop::Group, true, Stop::NoImage}),
                         [](const testing::TestParamInfo<Stop>& param) { return param.param.name; });

}  // namespace
