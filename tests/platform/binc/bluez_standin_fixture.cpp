/*
 * Starts a private D-Bus daemon and a Python dbusmock process that owns org.bluez on it, then lets
 * tests steer and inspect that process. The constructor works in a fixed order: bus configuration,
 * daemon, address read from a pipe, mock, own connection, wait for the name, optional adapter. A
 * step that fails ends it early and leaves connection_ null, which call() checks. The other
 * methods wrap call(), and the destructor takes things down in reverse.
 */
#include "tests/platform/binc/bluez_standin_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Starts a helper process that the kernel ends with SIGTERM if the test program dies first (a crashed or
// killed test must not leave a bus or a stand-in behind).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stdout_fd,
            int address_fd) {
  // The argument and environment arrays are built before the fork, because allocating memory in
  // the child is not async-signal-safe.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra entries come first, so a lookup that takes the first match finds them ahead of an
  // inherited variable of the same name.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal will come. The changed parent id
  // reveals that case.
  if (getppid() != parent) _exit(127);
  // The descriptors passed in are close-on-exec, but the copies dup2 makes are not, so the new
  // program keeps its output and, for the daemon, descriptor 3.
  dup2(stdout_fd, 1);
  dup2(stdout_fd, 2);
  if (address_fd >= 0) dup2(address_fd, 3);
  execve(args[0], args.data(), env.data());
  // Reached only when execve fails.
  _exit(127);
}

void stop(pid_t pid) {
  // A pid of 0 or -1 would make kill signal a whole process group or every process it may reach,
  // so a helper that was not started is skipped here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Reaps the child, so that it has really ended before the next one is stopped.
  waitpid(pid, &status, 0);
}

}  // namespace

BluezStandin::BluezStandin(const std::string& data_dir, bool with_adapter) : dir_(data_dir + "/bluez") {
  mkdir(dir_.c_str(), 0700);
  {
    // The inner scope closes the stream, so the file is complete before the daemon reads it.
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir="
         << dir_
         << "</listen><auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  // Both helpers write to this log; O_APPEND keeps one from overwriting the other's output.
  int log_fd = open((dir_ + "/standin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int pipe_fds[2];
  if (log_fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"}, {},
                  log_fd, pipe_fds[1]);
  // With the parent's write end closed, a daemon that dies early gives end of file. Otherwise the
  // read loop below would block forever.
  close(pipe_fds[1]);
  std::string line;
  char c;
  while (daemon_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(pipe_fds[0]);
  address_ = line;
  // Empty when the daemon ended or failed to start before printing anything.
  if (address_.empty()) {
    close(log_fd);
    return;
  }
  // The mock is told to use the system bus, and the variable points that at the private daemon, so
  // the machine's real system bus is not touched.
  mock_ = spawn({kPython, "-m", "dbusmock", "--system", "--template",
                 qvtest::source_dir() + "/tests/platform/binc/bluez_standin.py"},
                {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, log_fd, -1);
  close(log_fd);
  if (mock_ <= 0) return;

  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // The stand-in owns its name once it has started (a Python process: a moment, longer under the sanitizers).
  const bool started = qvtest::wait_until(
      [connection] {
        // Asks the bus daemon, not org.bluez, so the question can be answered before the mock is
        // up. A failed call counts as not yet owned.
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean has = FALSE;
        if (owned != nullptr) {
          g_variant_get(owned, "(b)", &has);
          g_variant_unref(owned);
        }
        return has == TRUE;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(2));
  // Stored only once the name is owned; until then the local pointer holds the reference, which is
  // dropped on a timeout.
  if (started) connection_ = connection;
  if (connection_ == nullptr) {
    g_object_unref(connection);
    return;
  }
  // Without this step org.bluez is on the bus but has no hci0, which is the case of a machine with
  // no adapter.
  if (with_adapter) {
    GVariant* r = call("/", "org.bluez.Mock", "AddLEAdapter", g_variant_new("(ss)", "hci0", "standin"), "(s)");
    if (r != nullptr) g_variant_unref(r);
  }
}

BluezStandin::~BluezStandin() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // The mock is a client of the daemon, so it is stopped first.
  stop(mock_);
  stop(daemon_);
}

// Returns a reply the caller must unref, or null. A D-Bus error is recorded as a test failure but
// does not stop the test, so callers must cope with null.
GVariant* BluezStandin::call(const char* path, const char* iface, const char* method, GVariant* args,
                             const char* reply_type) {
  if (connection_ == nullptr) {
    // New arguments carry a floating reference that the D-Bus call would consume. With no call
    // made, it is sunk and dropped here to avoid a leak.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.bluez", path, iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "stand-in call " << method << " failed: " << error->message;
    g_error_free(error);
  }
  return reply;
}

nlohmann::json BluezStandin::state() {
  GVariant* r = call("/", "org.bluez.Mock", "GetState", nullptr, "(s)");
  if (r == nullptr) return nlohmann::json::object();
  const char* text = nullptr;
  // The text is borrowed from the reply, so it is parsed before the reply is released.
  g_variant_get(r, "(&s)", &text);
  nlohmann::json j = nlohmann::json::parse(text);
  g_variant_unref(r);
  return j;
}

bool BluezStandin::waitFor(const std::function<bool(const nlohmann::json&)>& predicate,
                           const std::function<void()>& pump) {
  return qvtest::wait_until(
      [&] {
        // Pumping comes first so that the kit's pending work can show in the state fetched next.
        // That fetch is a round trip in each round, even for a predicate that ignores it.
        if (pump) pump();
        return predicate(state());
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1));
}

// Returns the device's object path, which write() takes, or an empty string if the call failed.
std::string BluezStandin::setCentralConnected(const std::string& address, bool connected) {
  GVariant* r = call("/", "org.bluez.Mock", "SetCentralConnected",
                     g_variant_new("(ssb)", "hci0", address.c_str(), connected), "(s)");
  std::string path;
  if (r != nullptr) {
    const char* p = nullptr;
    g_variant_get(r, "(&s)", &p);
    path = p;
    g_variant_unref(r);
  }
  return path;
}

void BluezStandin::write(const std::string& uuid, const std::string& bytes, int mtu, const std::string& device_path) {
  // Sent as a counted byte array, so the data may hold NUL bytes.
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  GVariant* r =
      call("/", "org.bluez.Mock", "WriteCharacteristic",
           g_variant_new("(s@ayqo)", uuid.c_str(), value, static_cast<guint16>(mtu), device_path.c_str()), nullptr);
  if (r != nullptr) g_variant_unref(r);
}

void BluezStandin::read(const std::string& uuid) {
  GVariant* r = call("/", "org.bluez.Mock", "ReadCharacteristic", g_variant_new("(s)", uuid.c_str()), nullptr);
  if (r != nullptr) g_variant_unref(r);
}

void BluezStandin::callNotify(const std::string& uuid, const std::string& method) {
  GVariant* r = call("/", "org.bluez.Mock", "CallNotify", g_variant_new("(ss)", uuid.c_str(), method.c_str()), nullptr);
  if (r != nullptr) g_variant_unref(r);
}

void BluezStandin::clearNotifications() {
  GVariant* r = call("/", "org.bluez.Mock", "ClearNotifications", nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

void BluezStandin::setAdapterPowered(bool on) {
  // Uses the standard property interface, so the kit sees the change as it would a real adapter's.
  GVariant* r = call("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set",
                     g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(on)), nullptr);
  if (r != nullptr) g_variant_unref(r);
}

GVariant* BluezStandin::adapterProperty(const char* name) {
  GVariant* r = call("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.bluez.Adapter1", name), "(v)");
  if (r == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Unpacks the inner value with a reference of its own, so it outlives the reply and the caller
  // must unref it.
  g_variant_get(r, "(v)", &value);
  g_variant_unref(r);
  return value;
}

// An entry holds the UUID, the bytes as numbers and the connections it went to. The bytes 101, 99,
// 104, 111, 58 become "echo:". Order is kept, and a state without notifications gives an empty
// list.
std::vector<std::string> notifications_of(const nlohmann::json& state, const std::string& uuid, int connection) {
  std::vector<std::string> out;
  if (!state.contains("notifications")) return out;
  for (const auto& n : state["notifications"]) {
    if (n[0].get<std::string>() != uuid) continue;
    // Connection 0 means no filter. An entry sent to connections 1 and 2 is kept for 2 and skipped
    // for 3.
    if (connection != 0 && std::find(n[2].begin(), n[2].end(), connection) == n[2].end()) continue;
    std::string bytes;
    for (const auto& b : n[1]) bytes.push_back(static_cast<char>(b.get<int>()));
    out.push_back(bytes);
  }
  return out;
}
