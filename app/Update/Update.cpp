#include "app/Update/Update.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "app/Update/ImageSignature.h"
#include "porting/port_files.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#include "porting/port_uart.h"
#if QV_PLATFORM_HOST
#include "porting/host/port_host.h"
#endif

extern char** environ;

namespace {
constexpr const char* TAG = "Update";
constexpr const char* kCalledEnv = "APP_CALLED";

// The launcher's child while it runs, and the signal that asked the launcher to stop (SIGTERM or SIGHUP; 0 while
// none did). Read by the stop handler.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_stop_requested = 0;
// Keyboard interrupts that reached the launcher while its application ran, and the signal the launcher ends by
// once its application has ended (0: it goes on in recovery mode, or SIGTERM stopped it).
volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_end_signal = 0;

// Async-signal-safe: the stop is passed on to the application, which saves its settings and ends; the launcher
// keeps waiting for it.
void forward_stop(int signal) {
  int saved = errno;
  g_stop_requested = signal;
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal);
  errno = saved;
}

// Async-signal-safe. A Ctrl-C reaches the launcher and its application together: the first ends the application
// (which saves its settings) and the launcher goes on in recovery mode; a second one before the application has
// ended asks the launcher to end too, once the application has. Nothing is passed on: the application got the same
// keys.
void count_interrupt(int) {
  if (g_interrupts < 2) g_interrupts = g_interrupts + 1;
  if (g_interrupts >= 2) g_end_signal = SIGINT;
}

// A client that keeps sending after a refusal (every piece of an image whose start was refused, or a start
// retried in a loop) would write one line per request: a refusal is logged when it begins or changes, and how
// often it repeated when the next request is accepted or another refusal follows. "comTasks" only.
std::string g_last_refusal;
int g_refusal_repeats = 0;

void end_refusals() {
  if (g_refusal_repeats > 0) qv_printf("W (%s): the refusal above repeated %d more times\n", TAG, g_refusal_repeats);
  g_refusal_repeats = 0;
  g_last_refusal.clear();
}

// `line` names the refusal; `first` (the request itself) is logged only with its first occurrence.
void refusal(const std::string& first, const std::string& line) {
  if (line == g_last_refusal) {
    g_refusal_repeats++;
    return;
  }
  end_refusals();
  qv_printf("%s%s", first.c_str(), line.c_str());
  g_last_refusal = line;
}

// Sizes of the uploads that a client's own start dropped while they ran, since the running upload began: pieces of
// the dropped upload that still come the same way (two senders on one link) go on into the new upload, and a running
// count equal to the dropped size would tell them "installed". An upload of another client that a start drops (its
// link gone or silent) leaves no size, and those kept before go with it: the protocol never lets another link's
// pieces into this upload (remote/UploadTurn.h), so its size could only end an upload whose pieces are all its own.
// "comTasks" only.
std::vector<int> g_dropped_sizes;
constexpr size_t kDroppedSizesKept = 16;

// How the last upload ended, said with a piece that finds no upload in progress: a piece sent again after an image
// was installed must not read as a failed install. "" before any upload. "comTasks" only.
std::string g_last_end;

void log_child_end(int status) {
  if (WIFEXITED(status)) {
    qv_printf("I (%s): application ended with status %d\n", TAG, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    qv_printf("W (%s): application ended by signal %d (%s)\n", TAG, WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
}
}  // namespace

bool Update::enabled = false;
bool Update::initialized = false;
bool Update::recovery = false;
uint8_t* Update::update_handle = nullptr;
int Update::update_bytes = 0;
int Update::received_bytes = 0;

void Update::initialize() {
  enabled = true;
  qv_printf("I (%s): initialized\n", TAG);
  if (std::getenv(kCalledEnv) != nullptr) {
    qv_printf("I (%s): Started main app\n", TAG);
    initialized = true;
    return;
  }
  // Only the first character of the first line matters; a command that cannot run or says nothing leaves the
  // process in normal mode.
  FILE* pipe = port::command_open("gpioget 0 40", "r");
  if (pipe == nullptr) {
    initialized = true;
    return;
  }
  char line[10] = {};
  bool read = std::fgets(line, sizeof line, pipe) != nullptr && line[0] != '\0';
  port::command_close(pipe);
  if (!read) {
    initialized = true;
    return;
  }
  setenv(kCalledEnv, "1", 1);
  if (line[0] == '1') runImage();
  qv_printf("I (%s): running update app\n", TAG);
  recovery = true;
  port::set_recovery_mode(true);
  initialized = true;
}

namespace {

// What an interrupted install leaves beside the image: its temporary file, the install's own prefix followed by the
// six letters or digits chosen at random (as mkostemp() chooses them). Nothing else is ever taken for one: a person's
// copy of the image
// ("app_run.backup") or anything else in the folder stays whatever its name.
bool is_install_leftover(const std::string& name) {
  const std::string prefix = Update::kInstallPrefix;
  const size_t suffix = 6;
  if (name.size() != prefix.size() + suffix || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); i++) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return true;
}

// Removes the temporary files of installs that were cut (a power cut or a kill between creating the file and the
// rename): each is up to an image's size, and the next install needs the room. Only one install runs at a time,
// so none of them is in use; the installed image itself never matches. `folder` is the image's folder, opened.
void remove_install_leftovers(int folder) {
  const int listed = ::dup(folder);
  DIR* dir = listed < 0 ? nullptr : fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!is_install_leftover(name)) continue;
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
      qv_printf("W (%s): removed %s, left by an install that did not finish (%lld bytes)\n", TAG, name.c_str(),
                static_cast<long long>(st.st_size));
    } else {
      qv_printf("ERROR (%s): cannot remove %s, left by an install that did not finish: %s\n", TAG, name.c_str(),
                std::strerror(errno));
    }
  }
  closedir(dir);
}

// The image's folder (`unit_folder`, a unit path), made where missing, opened: the install makes, renames and
// removes its files by name in it. On the host it is the data folder's own, opened without following a link, so
// that an image never lands where a link there leads (out of the data folder); -1 then, *refused saying what stands
// there.
int open_image_folder(const std::string& unit_folder, std::string* refused) {
#if QV_PLATFORM_HOST
  return port::host::open_data_folder(unit_folder, refused);
#else
  ::mkdir(unit_folder.c_str(), 0755);
  const int fd = ::open(unit_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) *refused = unit_folder + " cannot be opened: " + std::strerror(errno);
  return fd;
#endif
}

// A new temporary file of the install in `folder`: the install's prefix and six letters or digits chosen at random,
// made new (never through a link there). The descriptor, its name in *name; -1 with errno set.
int open_install_file(int folder, std::string* name) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<size_t> any(0, sizeof kChars - 2);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    *name = Update::kInstallPrefix;
    for (int i = 0; i < 6; i++) *name += kChars[any(pick)];
    fd = port::open_new_file(folder, *name, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}
}  // namespace

// Runs the installed image as a child and waits for it, whatever ends it. Like system(), the launcher does not end
// by SIGINT or SIGQUIT while it waits, so that a keyboard interrupt ends the application and the launcher goes on
// into recovery mode; the child gets their default actions back. A second SIGINT before the application has ended
// (Ctrl-C pressed twice) ends the launcher too, by SIGINT, once the application has ended. The image is started
// directly, without a shell. SIGTERM or a hang-up (SIGHUP) to the launcher stops both: the application gets it (and
// saves its settings), and once it has ended the launcher ends by the same signal. A launcher started with SIGHUP
// ignored (nohup) leaves it ignored, for its application too. How the application ended is logged either way, and
// the links the application made that it left (a crash) are removed.
void Update::runImage() {
  std::string image = port::path(kImagePath);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  struct sigaction ignore {};
  struct sigaction count {};
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  count.sa_handler = count_interrupt;
  sigemptyset(&count.sa_mask);
  g_interrupts = 0;
  sigaction(SIGINT, &count, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  struct sigaction forward {};
  struct sigaction old_term {};
  forward.sa_handler = forward_stop;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGTERM, &forward, &old_term);  // a caught signal is back at its default in the child after exec
  struct sigaction old_hup {};
  sigaction(SIGHUP, nullptr, &old_hup);
  const bool hup_ignored = old_hup.sa_handler == SIG_IGN;
  if (!hup_ignored) sigaction(SIGHUP, &forward, nullptr);

  // The data folder's lock goes to the application (every other program started is left without it), so that the
  // folder stays held while the application runs, also once the launcher has gone.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const int lock = port::data_folder_lock();
  if (lock >= 0) posix_spawn_file_actions_adddup2(&files, lock, lock);
  // Host: the application tells its launcher each link it makes (run/dev/ttyS0), so that one its crash leaves is
  // removed here.
  const int links = port::uart_links_expect();
  if (links >= 0) posix_spawn_file_actions_adddup2(&files, links, links);
  // The application writes its log into the launcher's, which always reads it: one writer of the output for both,
  // one backlog, and an application that never waits on the reader of the output (its stop included). Its last
  // lines wait in the launcher's backlog for a reader that reads again.
  for (int stream : {1, 2}) {
    const int log = qv_log_child_output(stream);
    if (log >= 0) posix_spawn_file_actions_adddup2(&files, log, stream);
  }

  char* argv[] = {image.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, image.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  port::uart_links_started();
  if (rc == 0) {
    g_child = pid;
    port::mark_application_started();
    port::name_application_in_lock(pid);
    // A stop that came while the child was being started.
    if (g_stop_requested) kill(pid, g_stop_requested);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    g_child = 0;
    // What the application wrote up to its end comes before what is said of its end.
    qv_log_take_child_output();
    if (waited == pid) log_child_end(status);
  } else {
    qv_printf("ERROR (%s): cannot start %s: %s\n", TAG, kImagePath, std::strerror(rc));
  }
  // However the application ended, a link it made goes with it: one left would name a terminal that the next
  // program given its number holds (its clean stop removed its own already).
  port::uart_links_remove_reported();

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  if (!hup_ignored) sigaction(SIGHUP, &old_hup, nullptr);
  posix_spawnattr_destroy(&attr);
  if (g_stop_requested) g_end_signal = g_stop_requested;
  if (g_end_signal != 0) {
    int end = g_end_signal;
    qv_printf("I (%s): launcher stopped\n", TAG);
    // The last lines get a short time: an output that nobody reads does not keep the launcher.
    qv_log_flush(kLogEndFlushMs);
    signal(end, SIG_DFL);
    raise(end);
  }
}

bool Update::calledByLauncher() {
  return std::getenv(kCalledEnv) != nullptr;
}
bool Update::isEnabled() {
  return enabled;
}
bool Update::isRecovery() {
  return recovery;
}
const char* Update::getFormat() {
  return "upd";
}

std::string Update::update_start(const std::string& size, bool dropsOwn) {
  if (!initialized) initialize();
  // The upload in progress is dropped; the new one, once started, keeps its size with those it dropped before when
  // it is the same client's.
  std::vector<int> dropped;
  if (dropsOwn) dropped = std::move(g_dropped_sizes);
  if (dropsOwn && update_bytes > 0) {
    if (dropped.size() == kDroppedSizesKept) dropped.erase(dropped.begin());
    dropped.push_back(update_bytes);
  }
  update_abort();

  const char* text = size.c_str();
  char* end = nullptr;
  long requested = std::strtol(text, &end, 10);
  const std::string start = "I (" + std::string(TAG) + "): start: " + size + "\n";
  auto refuse = [&](const std::string& why) {
    refusal(start, "ERROR (" + std::string(TAG) + "): " + why + "\n");
    g_last_end = "the last start was refused";
    return std::string("0");
  };
  if (end == text) return refuse("image size refused: \"" + size + "\" is not a number");
  if (requested <= static_cast<long>(image_signature::kSignatureBytes) || requested > kMaxImageBytes) {
    return refuse("image size refused: " + std::to_string(requested));
  }
  uint8_t key[image_signature::kPublicKeyBytes];
  if (!image_signature::read_key_file(port::path(kPublicKeyPath), key, sizeof key)) {
    return refuse("image refused: no update key");
  }
  update_handle = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(requested)));
  if (update_handle == nullptr) return refuse("no memory for " + std::to_string(requested) + " bytes");
  end_refusals();
  qv_printf("%s", start.c_str());
  update_bytes = static_cast<int>(requested);
  g_dropped_sizes = std::move(dropped);
  return std::to_string(batch_size);
}

// The running count as the reply to a piece, unless it is the size of an upload that its client's own start dropped
// (g_dropped_sizes): pieces of that upload may be going into this one and would read it as "installed". The upload
// then ends (a client alone that gave up a smaller upload sends this one again and meets no such size).
std::string Update::countReply() {
  for (int dropped : g_dropped_sizes) {
    if (received_bytes != dropped) continue;
    qv_printf(
        "ERROR (%s): upload ended at %d bytes, the size of an upload that its start dropped: pieces of two "
        "uploads may be mixed\n",
        TAG, received_bytes);
    update_abort();
    g_last_end = "the last upload was ended: pieces of two uploads may have been mixed";
    return "0";
  }
  return std::to_string(received_bytes);
}

std::string Update::update_data(const std::string& hex, int* taken) {
  if (taken != nullptr) *taken = 0;
  if (received_bytes >= update_bytes) {
    const std::string why = g_last_end.empty() ? "" : " (" + g_last_end + ")";
    refusal("", "ERROR (" + std::string(TAG) + "): piece refused: no upload in progress" + why + "\n");
    return countReply();
  }
  if (hex.size() % 2 != 0) {
    refusal("", "ERROR (" + std::string(TAG) + "): piece refused: an odd number of hex digits (" +
                    std::to_string(hex.size()) + "), the upload goes on\n");
    return countReply();
  }
  // Refused as an odd length is: a digit that is no hex digit would be taken as a zero and shift every byte after it.
  const size_t notHex = hex.find_first_not_of("0123456789abcdefABCDEF");
  if (notHex != std::string::npos) {
    refusal("", "ERROR (" + std::string(TAG) + "): piece refused: a character that is no hex digit (at " +
                    std::to_string(notHex) + "), the upload goes on\n");
    return countReply();
  }
  end_refusals();
  // Pairs are taken only while both digits lie in this piece: a short piece stores what it carries and no more.
  size_t pairs = hex.size() / 2;
  for (size_t k = 0; k < pairs && k < static_cast<size_t>(batch_size); k++) {
    char pair[3] = {hex[2 * k], hex[2 * k + 1], '\0'};
    update_handle[received_bytes++] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16));
    if (taken != nullptr) ++*taken;
    if (received_bytes == update_bytes) {
      // Installed or not, the upload is over: a piece sent after it (a client that lost the reply and sends its
      // last piece again, or another connection's piece) must never be answered with the size, which says
      // "installed", so it finds no upload and is answered "0" until the next start.
      const bool installed = writeImage();
      const int written = received_bytes;
      update_abort();
      g_last_end = installed ? "the last upload ended with its image installed"
                             : "the last upload ended with its image not installed";
      if (!installed) return "0";
      qv_printf("I (%s): done %d bytes\n", TAG, written);
      return std::to_string(written);
    }
  }
  return countReply();
}

bool Update::update_in_progress() {
  return update_bytes > 0 && received_bytes < update_bytes;
}

void Update::update_abort() {
  g_dropped_sizes.clear();
  received_bytes = 0;
  update_bytes = 0;
  std::free(update_handle);
  update_handle = nullptr;
}

// Verifies the complete image and puts it in place of the old one: a temporary file beside it, mode 0755, all
// bytes flushed to disk, then one rename. Whatever fails, the old image stays as it was.
bool Update::writeImage() {
  uint8_t key[image_signature::kPublicKeyBytes];
  if (!image_signature::read_key_file(port::path(kPublicKeyPath), key, sizeof key)) {
    qv_printf("ERROR (%s): image refused: no update key\n", TAG);
    return false;
  }
  if (!image_signature::verify(update_handle, static_cast<size_t>(update_bytes), key)) {
    qv_printf("ERROR (%s): image refused: bad signature\n", TAG);
    return false;
  }

  const std::string unit_path = kImagePath;
  const std::string image_name = unit_path.substr(unit_path.rfind('/') + 1);
  std::string refused;
  const int folder = open_image_folder(unit_path.substr(0, unit_path.rfind('/')), &refused);
  if (folder < 0) {
    qv_printf("ERROR (%s): image not installed: %s, where the image belongs: nothing is written there\n", TAG,
              refused.c_str());
    return false;
  }
  remove_install_leftovers(folder);
  std::string temporary;
  int fd = open_install_file(folder, &temporary);
  if (fd < 0) {
    qv_printf("ERROR (%s): error opening file: %s\n", TAG, std::strerror(errno));
    ::close(folder);
    return false;
  }
  auto fail = [&](const char* fmt) {
    if (fmt != nullptr) qv_printf(fmt, TAG, std::strerror(errno));
    ::close(fd);
    ::unlinkat(folder, temporary.c_str(), 0);
    ::close(folder);
    return false;
  };
  if (fchmod(fd, 0755) != 0) {
    qv_printf("ERROR (%s): chmod error\n", TAG);
    return fail(nullptr);
  }
  size_t done = 0;
  size_t total = static_cast<size_t>(update_bytes);
  while (done < total) {
    ssize_t n = ::write(fd, update_handle + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("ERROR (%s): error writing file: %s\n");
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("ERROR (%s): error writing file: %s\n");
  if (::close(fd) != 0) {
    qv_printf("ERROR (%s): error writing file: %s\n", TAG, std::strerror(errno));
    ::unlinkat(folder, temporary.c_str(), 0);
    ::close(folder);
    return false;
  }
  if (::renameat(folder, temporary.c_str(), folder, image_name.c_str()) != 0) {
    qv_printf("ERROR (%s): error installing image: %s\n", TAG, std::strerror(errno));
    ::unlinkat(folder, temporary.c_str(), 0);
    ::close(folder);
    return false;
  }
  fsync(folder);
  ::close(folder);
  return true;
}

void Update::reset() {
  update_abort();
  g_last_refusal.clear();
  g_refusal_repeats = 0;
  g_last_end.clear();
  enabled = false;
  initialized = false;
  recovery = false;
  port::set_recovery_mode(false);
}
