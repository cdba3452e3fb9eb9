#!/usr/bin/env bash
# Installs what is needed, builds the program into build/ and runs it in the working folder
# run/ (where its flash file FLASH_LM3SXXXX.ini stays between runs, and where the board picture
# lm3sxxxx.bmp is placed). With a display (DISPLAY or WAYLAND_DISPLAY set) the program opens its
# window, otherwise it runs headless. Arguments go to the program, e.g. scripts/run.sh --ticks
# 100 or scripts/run.sh --headless. KESTREL_PROGRAM picks another board's program:
# KESTREL_PROGRAM=simulator_lm3s1968 scripts/run.sh. The program runs with --restart: a reset
# of the simulated device starts the firmware again instead of ending the program.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
program="${KESTREL_PROGRAM:-simulator_lm3s6965}"
jobs="$(nproc 2>/dev/null || echo 2)"

# Installing and building report on stderr, so that stdout carries only the program's lines.
"$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build" >&2
cmake --build "$root/build" -j "$jobs" --target "$program" board_picture web_flash_image >&2
mkdir -p "$root/run"
cd "$root/run"
# The window shows the board picture from its working folder.
cp "$root/build/lm3sxxxx.bmp" lm3sxxxx.bmp
# A first run starts from the default flash image: the device's own pages and the default
# parameters. A flash file already there (settings saved by the device) is kept.
if [ ! -e FLASH_LM3SXXXX.ini ] && [ "$program" != simulator_lm3s1968 ]; then
  cp "$root/build/web/FLASH_LM3SXXXX.ini" FLASH_LM3SXXXX.ini
  echo "Installed the default flash image into run/: once the device is on the network, point a" >&2
  echo "browser at http://192.168.0.3/ (scripts/host-network.sh up makes a host-only network for it)." >&2
fi
# A reset of the device (new network settings, a scheduled reset) starts it again.
exec "$root/build/$program" --restart "$@"
