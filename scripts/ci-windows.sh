#!/usr/bin/env bash
# The Windows lane of CI: builds the 32-bit product (MQTT.dll, valcore.dll, mqtt-host.exe)
# and checks its export table and imports, then builds the same sources for 64-bit Windows
# and runs their unit tests under Wine (32-bit Wine needs a kernel that runs 32-bit
# programs, which CI's machines do not), and runs mqtt-host.exe end to end under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh MQTT mqtt-host
ctest --test-dir build/windows-i686 -L binary --output-on-failure
scripts/build-windows.sh --arch x86_64
scripts/test-windows.sh --arch x86_64
# mqtt-host.exe and MQTT.dll against a Linux mosquitto, over TCP and verified TLS.
scripts/windows-e2e.sh --arch x86_64
