#include "app/Cm4Bsp.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <ctime>

#include "app/Update/Update.h"
#include "porting/port_paths.h"
#include "remote/SourceMidi.h"
#include "zuro/driver/Codec.h"
#include "zuro/driver/IOArray.h"

// The gadget is rebuilt from whatever the previous instance left: unbound, unlinked, the functions of the former
// two-function audio layout removed, configured, relinked and bound again. Steps that leave the gadget unusable
// when they fail stop the script with status 1; the others are allowed to fail.
const char Cm4Bsp::usbGadgetScript[] = R"SCRIPT(
HCI=/sys/kernel/debug/bluetooth/hci0
CONFIGFS=/sys/kernel/config
UDC_CLASS=/sys/class/udc
DT_SERIAL=/proc/device-tree/serial-number
CPUINFO=/proc/cpuinfo
G="$CONFIGFS/usb_gadget/pi_gadget"

# Bluetooth LE: connection interval 10 to 30 ms (1.25 ms units), supervision timeout 3 s (10 ms units), no latency.
echo 8 2>/dev/null > "$HCI/conn_min_interval"
echo 24 2>/dev/null > "$HCI/conn_max_interval"
echo 300 2>/dev/null > "$HCI/supervision_timeout"
echo 0 2>/dev/null > "$HCI/conn_latency"

modprobe libcomposite
modprobe usb_f_uac2
modprobe usb_f_acm

if [ ! -d "$CONFIGFS" ]; then
  mount -t configfs none "$CONFIGFS"
fi
mkdir -p "$G" || exit 1

# Unbind, then unlink every function before changing it.
if [ -n "$(cat "$G/UDC" 2>/dev/null)" ]; then
  printf '\n' > "$G/UDC" || exit 1
fi
for function in acm.usb0 uac2.usb0 uac2.usb_in uac2.usb_out; do
  if [ -L "$G/configs/c.1/$function" ]; then
    rm "$G/configs/c.1/$function" || exit 1
  fi
done

cd "$G" || exit 1

# The former layout carried capture and playback in two functions.
for function in uac2.usb_in uac2.usb_out; do
  if [ -d "functions/$function" ]; then
    rmdir "functions/$function" || exit 1
  fi
done

# Composite device with interface association descriptors; release 0x0101 marks the one-audio-function layout,
# so that hosts that cached the former descriptors read them again.
echo 0x1d6b > idVendor
echo 0x0104 > idProduct
echo 0x0101 > bcdDevice
echo 0x0200 > bcdUSB
echo 0xEF > bDeviceClass
echo 0x02 > bDeviceSubClass
echo 0x01 > bDeviceProtocol
echo 0x40 > bMaxPacketSize0

mkdir -p strings/0x409
if [ -r "$DT_SERIAL" ]; then
  USB_SERIAL=$(tr -d '\000\r\n' < "$DT_SERIAL")
else
  USB_SERIAL=$(awk '/^Serial[[:space:]]*:/ { print $3; exit }' "$CPUINFO" 2>/dev/null)
fi
if [ -z "$USB_SERIAL" ]; then
  USB_SERIAL=00000000
fi
printf 'PLENXPRO-%s\n' "$USB_SERIAL" > strings/0x409/serialnumber
echo "MELDRIX" > strings/0x409/manufacturer
echo "Quintarvello PRO" > strings/0x409/product

mkdir -p configs/c.1/strings/0x409
echo "PlenxPRO" > configs/c.1/strings/0x409/configuration
echo 250 > configs/c.1/MaxPower

# Serial function (the unit's /dev/ttyGS0), without AT commands.
mkdir -p functions/acm.usb0
echo 0 > functions/acm.usb0/protocol

# One full-duplex audio function: c_ is the host's capture (unit to host), p_ its playback; two channels of
# 4-byte samples at 48 kHz, asynchronous endpoint. Configured in recovery mode too, but linked only outside it.
mkdir -p functions/uac2.usb0
echo "PlenxPRO Audio" > functions/uac2.usb0/function_name
echo 48000 > functions/uac2.usb0/c_srate
echo 3 > functions/uac2.usb0/c_chmask
echo 4 > functions/uac2.usb0/c_ssize
echo 4 > functions/uac2.usb0/c_hs_bint
echo async > functions/uac2.usb0/c_sync
echo 48000 > functions/uac2.usb0/p_srate
echo 3 > functions/uac2.usb0/p_chmask
echo 4 > functions/uac2.usb0/p_ssize
echo 4 > functions/uac2.usb0/p_hs_bint
echo 1 > functions/uac2.usb0/fb_max

ln -s "$G/functions/acm.usb0" configs/c.1/ || exit 1
if [ "$RECOVERY" != "1" ]; then
  ln -s "$G/functions/uac2.usb0" configs/c.1/ || exit 1
fi

ls "$UDC_CLASS" > UDC
)SCRIPT";

Cm4Bsp::Cm4Bsp() {
  // Registers itself with the control sources and lives as long as the process; nothing here keeps it.
  new SourceMidi("midi", "MIDI", "/dev/ttyS0", 0, 0);
  port::command_run("gpioset 0 26=0");
  port::command_run(kPinThreadsCommand);
  runSetupScript();
}

void Cm4Bsp::runSetupScript() {
  FILE* shell = port::command_open("sudo /bin/bash", "w");
  if (shell == nullptr) {
    perror("Failed to open pipe to bash");
    return;
  }
  feedSetupShell(shell, Update::isRecovery());
  // Waits for the shell, so the gadget is complete before the serial transport and the USB audio start; its
  // status is not read.
  port::command_close(shell);
}

void Cm4Bsp::feedSetupShell(FILE* shell, bool recovery) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::setvbuf(shell, nullptr, _IONBF, 0);
  std::fprintf(shell, "RECOVERY=%d\n", recovery ? 1 : 0);
  std::fwrite(usbGadgetScript, 1, sizeof usbGadgetScript - 1, shell);
  // A write to a shell that is gone left SIGPIPE pending on this thread: take it before unblocking (unless the
  // thread held one back already, which stays its own business).
  if (!sigismember(&previous, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Cm4Bsp::initialize() {
  Codec::initialize();
  IOArray::initialize(24, 5000, 100, 32, -2, -2, -2, -2);
}
