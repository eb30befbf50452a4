#!/usr/bin/env bash
# Checks of what gets installed: check.sh <what> <source dir> <build dir>
#   desktop    the desktop entry validates
#   metainfo   the AppStream metadata validates
#   options    --version and --help answer and exit without a display, and
#              velmora info reads the simulated meter without one
#   package    the three .debs hold what they should, run unpacked, depend on
#              the Qt libraries they link and on nothing of the build tree,
#              and lintian (when installed) finds no error and no warning
#   service    systemd-analyze verify finds nothing in the monitor's unit
#              (an instance of it, run by the program just built)
#   deps       what ./run installs pulls in no server (database, broker,
#              metrics server, web server), however deep its dependencies go
#   udev       the rule matches the meters' adapters, tags them uaccess and
#              names them by serial number, in the right place of the order
# Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail
# Under pipefail a reader that stops early (grep -q, head) can fail the
# writer with SIGPIPE: the checks read what they test whole.
what=$1 source=$2 build=$3
skip() { echo "SKIPPED: $*"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed"; }

case $what in
deps)
  need apt-cache
  mapfile -t run < <("$source/scripts/install-deps" run --list)
  closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "${run[@]}" | grep -v '^ ' | sort -u)
  [ "$(wc -l <<<"$closure")" -gt 50 ] || skip "apt's package lists are not there"
  servers=$(grep -E '^(postgresql(-[0-9]+)?|mosquitto|prometheus|mariadb-server|mysql-server|apache2|nginx|redis-server|lighttpd)$' <<<"$closure" || true)
  [ -z "$servers" ] || { echo "./run would install servers: $servers"; exit 1; }
  # And the test and packaging tools stay out of it.
  for tool in postgresql mosquitto prometheus lintian xvfb clang; do
    ! grep -qx "$tool" <(printf '%s\n' "${run[@]}") || { echo "./run would install $tool"; exit 1; }
  done
  ;;
desktop)
  need desktop-file-validate
  desktop-file-validate "$source/packaging/velmora-device-manager.desktop"
  desktop-file-validate "$source/packaging/velmora-plot.desktop"
  ;;
metainfo)
  need appstreamcli
  appstreamcli validate --no-net "$build/packaging/org.example.velmora.DeviceManager.metainfo.xml"
  ;;
options)
  # No display at all: opening a window would fail.
  program=$build/src/app/velmora-device-manager
  version=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --version | sed -n 1p)
  version_cmake=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ "$version" = "velmora-device-manager $version_cmake" ] || { echo "--version printed: $version"; exit 1; }
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --help)
  grep -q '^Usage: velmora-device-manager' <<<"$help" || { echo "--help printed: $help"; exit 1; }
  grep -q 'velmora-meter-sim' <<<"$help"
  grep -q -- '--plot FILE' <<<"$help"
  # --plot without a file is a usage error too.
  if bare=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --plot 2>&1); then
    echo "--plot without a file was accepted"; exit 1
  fi
  grep -q 'names the files' <<<"$bare" || { echo "--plot printed: $bare"; exit 1; }
  # A mistyped option is a usage error, before any window system is touched.
  if bogus=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" --bogus 2>&1); then
    echo "--bogus was accepted"; exit 1
  fi
  grep -q 'unknown option: --bogus' <<<"$bogus" || { echo "--bogus printed: $bogus"; exit 1; }
  "$build/sim/velmora-meter-sim" --help | grep 'without a meter' >/dev/null
  [ "$("$build/sim/velmora-meter-sim" --version | sed -n 1p)" = "velmora-meter-sim $version_cmake" ]
  # Every program's --help ends with where to report problems and the licence; --version names the licence.
  for command in "$program --help" "$build/src/cli/velmora --help" "$build/sim/velmora-meter-sim --help"; do
    tail -n2 <<<"$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb $command)" | grep '^License GPLv3+' >/dev/null ||
      { echo "$command does not end with the licence"; exit 1; }
  done
  for command in "$program" "$build/src/cli/velmora" "$build/sim/velmora-meter-sim"; do
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb $command --version | grep '^License GPLv3+' >/dev/null ||
      { echo "$command --version names no licence"; exit 1; }
  done

  # velmora needs no display at all: info against the simulated meter.
  port=$(( 20000 + RANDOM % 20000 ))
  "$build/sim/velmora-meter-sim" --address 127.0.0.1 --port "$port" --no-discovery >/dev/null &
  sim=$!
  trap 'kill $sim 2>/dev/null || true' EXIT
  # The meter listens once it has started: on a busy machine, a while later.
  for _ in $(seq 40); do
    info=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$build/src/cli/velmora" info --host "127.0.0.1:$port") &&
      break
    sleep 0.25
  done
  grep -q '^Protocol: 2$' <<<"$info" && grep -q '^  Reading: ' <<<"$info" || { echo "velmora info printed: $info"; exit 1; }
  ;;
package)
  need dpkg-deb
  need dpkg-shlibdeps
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >/dev/null
  arch=$(dpkg --print-architecture)
  version_cmake=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  contents() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort; }
  docs() { printf '%s\n' "usr/share/doc/$1/changelog.Debian.gz" "usr/share/doc/$1/copyright" \
                          "usr/share/lintian/overrides/$1" "usr/share/man/man1/$1.1.gz"; }
  summaries=()
  for package in velmora-device-manager velmora velmora-meter-sim; do
    deb="$work/${package}_${version_cmake}-1_$arch.deb"
    [ -f "$deb" ] || { echo "no $deb:"; ls "$work"; exit 1; }
    {
      echo "usr/bin/$package"
      docs "$package"
      case $package in
      velmora-device-manager)
        echo usr/share/applications/velmora-device-manager.desktop
        echo usr/share/applications/velmora-plot.desktop
        for size in 16 32 48 64 128 256; do
          echo "usr/share/icons/hicolor/${size}x${size}/apps/velmora-device-manager.png"
        done
        echo usr/share/icons/hicolor/scalable/apps/velmora-device-manager.svg
        echo usr/share/metainfo/org.example.velmora.DeviceManager.metainfo.xml
        ;;
      velmora)
        echo usr/lib/udev/rules.d/70-velmora.rules
        echo usr/lib/systemd/system/velmora-monitor@.service
        echo usr/share/bash-completion/completions/velmora
        echo usr/share/doc/velmora/examples/fleet.ini
        echo usr/share/doc/velmora/examples/indi-safety.conf
        echo usr/share/doc/velmora/examples/velmora-alerts.yml
        echo usr/share/doc/velmora/examples/velmora-grafana-dashboard.json
        echo etc/velmora/README
        echo usr/bin/velmora-indi-safety
        echo usr/share/man/man1/velmora-indi-safety.1.gz
        ;;
      esac
    } | sort >"$work/expected"
    contents "$deb" >"$work/contents"
    diff -u "$work/expected" "$work/contents"

    dpkg -x "$deb" "$work/root"
    if [ "$package" = velmora ]; then
      # The service's instances stopped on removal and restarted on an
      # upgrade, as debhelper writes it; /etc/velmora/README a conffile.
      dpkg-deb -e "$deb" "$work/control"
      for script in postinst prerm postrm; do
        [ -x "$work/control/$script" ] || { echo "no executable $script"; exit 1; }
        sh -n "$work/control/$script"
      done
      grep -q "deb-systemd-invoke try-restart 'velmora-monitor@\*.service'" "$work/control/postinst"
      grep -q "deb-systemd-invoke stop 'velmora-monitor@\*.service'" "$work/control/prerm"
      [ "$(cat "$work/control/conffiles")" = /etc/velmora/README ] || { echo "conffiles: $(cat "$work/control/conffiles")"; exit 1; }
      dpkg-deb -f "$deb" Depends | grep -q init-system-helpers
    fi
    # Each package its own summary line.
    summaries+=("$(dpkg-deb -f "$deb" Description | sed -n 1p)")
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$package Depends: $depends"
    if grep -q -e "$build" <<<"$depends"; then
      echo "depends on the build tree"; exit 1
    fi
    [ "$(dpkg-deb -f "$deb" Section)" = science ]
    [ "$(dpkg-deb -f "$deb" Package)" = "$package" ]
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ]
    dpkg-deb -f "$deb" Homepage | grep -q .
    dpkg-deb -f "$deb" Maintainer | grep -q .
    case $package in
    velmora-device-manager) needed="libqt6core6 libqt6gui6 libqt6widgets6 libqt6charts6 libqt6network6 libqt6serialport6 libqt6sql6 libqt6sql6-sqlite" ;;
    velmora) needed="libqt6core6 libqt6network6 libqt6serialport6 libqt6sql6 libqt6sql6-sqlite" ;;
    velmora-meter-sim) needed="libqt6core6 libqt6network6" ;;
    esac
    for library in $needed; do
      grep -q "\b$library\b" <<<"$depends" || { echo "$package: missing dependency: $library"; exit 1; }
    done
    # The command line and the simulator run where no display exists.
    if [ "$package" != velmora-device-manager ] &&
      grep -q -e libqt6gui -e libqt6widgets -e libqt6charts -e libgl <<<"$depends"; then
      echo "$package depends on a display's libraries"; exit 1
    fi
    if command -v lintian >/dev/null; then
      tags=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null || true)
      echo "$tags"
      if grep -q '^[EW]:' <<<"$tags"; then
        echo "lintian: errors or warnings in $package"; exit 1
      fi
    fi
  done
  [ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" = 3 ] || { printf 'summaries: %s\n' "${summaries[@]}"; exit 1; }
  version=$("$work/root/usr/bin/velmora-device-manager" --version | sed -n 1p)
  [[ $version == "velmora-device-manager "* ]] || { echo "unpacked --version printed: $version"; exit 1; }
  version=$("$work/root/usr/bin/velmora" --version | sed -n 1p)
  [[ $version == "velmora "* ]] || { echo "unpacked velmora --version printed: $version"; exit 1; }
  version=$("$work/root/usr/bin/velmora-meter-sim" --version | sed -n 1p)
  [[ $version == "velmora-meter-sim "* ]] || { echo "unpacked velmora-meter-sim --version printed: $version"; exit 1; }
  ;;
service)
  need systemd-analyze
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The unit and the example configuration for any instance's name: each
  # verified, and the example checked as that instance would read it.
  for instance in roof park; do
    sed "s|/usr/bin/velmora |$build/src/cli/velmora |" "$source/packaging/velmora-monitor@.service" \
      >"$work/velmora-monitor@$instance.service"
    grep -q "^ExecStart=$build/src/cli/velmora monitor" "$work/velmora-monitor@$instance.service"
    out=$(systemd-analyze verify --man=no "$work/velmora-monitor@$instance.service" 2>&1)
    [ -z "$out" ] || { echo "systemd-analyze verify: $out"; exit 1; }
    grep -q '^Type=notify$' "$work/velmora-monitor@$instance.service"
    install -m 644 "$source/packaging/fleet.ini" "$work/$instance.ini"
    mkdir -p "$work/state/$instance"
    out=$(STATE_DIRECTORY="$work/state/$instance" "$build/src/cli/velmora" monitor --check-config "$work/$instance.ini")
    grep -qF "CSV rows appended to $work/state/$instance/readings.csv" <<<"$out" || { echo "$out"; exit 1; }
    grep -qx "no problem found" <<<"$out" || { echo "$out"; exit 1; }
  done
  ;;
udev)
  rule="$source/packaging/70-velmora.rules"
  # After 60-serial.rules (ID_SERIAL_SHORT), before 73-seat-late.rules (uaccess).
  name=$(basename "$rule")
  [[ "60-serial.rules" < "$name" && "$name" < "73-seat-late.rules" ]] || { echo "$name is out of order"; exit 1; }
  # Each rule matches a tty of the meters' adapter, FTDI 0403:6001, and nothing else.
  while read -r line; do
    for key in 'SUBSYSTEM=="tty"' 'ENV{ID_VENDOR_ID}=="0403"' 'ENV{ID_MODEL_ID}=="6001"'; do
      grep -qF "$key" <<<"$line" || { echo "a rule without $key: $line"; exit 1; }
    done
  done < <(grep -v '^#' "$rule" | grep .)
  grep -qF 'TAG+="uaccess"' "$rule"
  grep -qF 'SYMLINK+="velmora/$env{ID_SERIAL_SHORT}"' "$rule"
  grep -qF 'ENV{ID_SERIAL_SHORT}=="?*"' "$rule"
  if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rule"
  fi
  ;;
*)
  echo "unknown check: $what"; exit 2 ;;
esac
