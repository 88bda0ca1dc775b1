#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing the project needs.
# Run as root. Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # tool chain; clang-format for the layout check of the sources, git for its
  # test (a checkout's untracked files count too)
  cmake ninja-build g++ pkg-config clang-format git
  # Qt 6 (Debian's 6.4.2); fontconfig, asked which fonts a start in each
  # interface language takes
  qt6-base-dev qt6-base-dev-tools libfontconfig-dev
  # translation catalogues (lupdate, lrelease)
  qt6-l10n-tools
  # WebSocket side of the fake signalling service in the test support
  qt6-websockets-dev
  # local database
  libsqlcipher-dev sqlcipher
  # cryptography; the system's certificate authorities, which every TLS
  # connection of the program (REST, sign-on, signalling) is verified against;
  # the openssl tool makes the throw-away certificates of the TLS tests
  libsecp256k1-dev libssl-dev ca-certificates openssl
  # the content codings the HTTP client undoes (gzip and deflate through
  # zlib, below; brotli and zstd), and the encoders of their tests
  libbrotli-dev libzstd-dev
  # crypto core library
  libboost-dev libboost-filesystem-dev libboost-program-options-dev libgoogle-glog-dev
  # block-device probing of instance volumes; mkfs.ext4 makes the images its tests probe
  libblkid-dev e2fsprogs
  # transfer library (CRC-32; WebRTC peer session on GStreamer's webrtcbin with libnice;
  # signalling WebSocket on libsoup 3, TLS for wss at run time)
  zlib1g-dev libsoup-3.0-dev glib-networking
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # QML interface: Qt Quick, Controls, Layouts, the sign-in web view (QtWebView on
  # Qt WebEngine), SVG icons, Qt Quick Test; fonts for Latin (Inter), Chinese
  # (Noto CJK) and monospace text; Xvfb for the web view and screen tests
  qt6-declarative-dev qt6-declarative-dev-tools qt6-shadertools-dev
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-window
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qttest qt6-webview-dev qt6-webview-plugins qml6-module-qtwebview
  qt6-webengine-dev qml6-module-qtwebengine libqt6svg6 qt6-svg-dev
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-localstorage qml6-module-qt-labs-platform
  # the QML offline storage (LocalStorage, the onboarding guide's flag) opens its
  # database through Qt SQL's SQLite driver
  libqt6sql6-sqlite
  fonts-inter fonts-noto-cjk fonts-dejavu-core xvfb xauth
  # the start-up smoke test drives the real window: input (xdotool), and looks
  # at windows through one connection to the display (python3-xlib)
  xdotool python3-xlib
  # Qt's own catalogues (qtbase_zh_CN.qm: the texts Qt's dialogs draw in
  # Chinese); strace shows the dependency check which catalogues are opened
  qt6-translations-l10n strace
  # tests and benchmarks; gdb stops a process at a chosen step for the tests that kill it there
  libgtest-dev libgmock-dev googletest libbenchmark-dev gdb
  # independent peers and reference vectors used by the tests
  python3 python3-cryptography python3-cryptography-vectors python3-pycryptodome python3-ecdsa python3-websockets age tzdata
  # a browser's own WebRTC stack as the independent peer of the transfer tests
  chromium
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "All build and test packages are installed."
fi
