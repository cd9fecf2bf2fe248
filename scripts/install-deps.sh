#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # the faster linker the test suites link with
  lld
  # async runtime, TLS, crypto, JSON
  libboost1.81-dev libssl-dev openssl ca-certificates libsodium-dev libargon2-dev
  nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev libicu-dev
  # the RDP client that remote-desktop entries are handed to, and a local RDP server for its test
  freerdp2-x11 freerdp2-shadow-x11 winpr-utils
  # pictures and video
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libx264-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libopus-dev
  # meeting media: SRTP with the AES-CM and AES-GCM profiles
  libsrtp2-dev
  # private network namespaces for the tests that carry meeting media
  iproute2
  # an independent WebRTC peer (webrtcbin) for the stack's interoperability test
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-libav libgstreamer-plugins-bad1.0-dev
  # a second independent WebRTC peer (Python's aiortc) for the meeting interoperability test
  python3-aiortc
  # GUI
  libimgui-dev libglfw3-dev libgl-dev libegl-dev libgles-dev libfreetype-dev
  libgl1-mesa-dri mesa-utils
  # the background effect's graphics-card layer: Vulkan, Mesa's software adapter and the validation layer for its tests
  libvulkan-dev mesa-vulkan-drivers libshaderc-dev vulkan-validationlayers
  # main window: icons, fonts, elevation
  librsvg2-dev fonts-dejavu-core pkexec
  # the embedded web panel (libod-webview, loaded at run time: libwebkit2gtk-4.1-0)
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # X11
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev
  libxi-dev libxcomposite-dev libxft-dev libxkbfile-dev xvfb x11-utils x11-xserver-utils xdotool
  # a real reparenting window manager for the window tests that need one
  openbox
  # audio
  libpulse-dev pulseaudio pulseaudio-utils libwebrtc-audio-processing-dev libspeexdsp-dev libkissfft-dev
  # echo fixtures: synthetic far-end speech brought to 48 kHz
  espeak-ng sox
  # service, tray icon, desktop notifications, link handler
  libsystemd-dev trayer dunst xdg-utils dbus
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # an independent yamux peer for the tunnel agent's interop test (built offline in GOPATH mode)
  golang-go golang-github-hashicorp-yamux-dev
  # a real browser for the meeting-link test (app mode) and the person networks' reference runtime
  chromium
  # reference converters for the colour-conversion benchmark
  libyuv-dev
  # references for the host benchmark against two VNC servers, and the profilers
  linux-perf tigervnc-viewer x11vnc tigervnc-scraping-server valgrind
)

# npm fetches the person-segmentation networks; Debian's unless a Node.js with npm is here.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Files of other projects the build and the tests read, kept in .deps/ (not in git).
cd "$(dirname "$0")/.."
mkdir -p .deps

# The trained person-segmentation networks the program carries (converted at build time),
# with the model's own WebAssembly runtime for the reference test.
selfie_pkg=@mediapipe/selfie_segmentation@0.1.1675465747
selfie_dir=.deps/npm/node_modules/@mediapipe/selfie_segmentation
if [ ! -f "$selfie_dir/selfie_segmentation_landscape.tflite" ]; then
  echo "install-deps: npm $selfie_pkg"
  npm install --prefix .deps/npm --no-save --no-audit --no-fund --no-package-lock --silent "$selfie_pkg"
fi

# Photographs with and without a person for the segmentation tests: scikit-image's
# sample pictures. Installing python3-skimage would pull libboost-dev (1.74, through
# pythran), which conflicts with libboost1.81-dev, so only its files are unpacked.
skimage_dir=.deps/skimage-data
if [ ! -f "$skimage_dir/rocket.jpg" ]; then
  echo "install-deps: sample pictures from python3-skimage"
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq python3-skimage 2>/dev/null) || {
    "${sudo_cmd[@]}" apt-get update -qq
    (cd "$tmp" && apt-get download -qq python3-skimage 2>/dev/null)
  }
  dpkg-deb -x "$tmp"/python3-skimage_*.deb "$tmp/x"
  mkdir -p "$skimage_dir"
  for f in astronaut.png camera.png coffee.png chelsea.png grass.png gravel.png brick.png coins.png rocket.jpg \
           hubble_deep_field.jpg; do
    cp "$tmp/x/usr/lib/python3/dist-packages/skimage/data/$f" "$skimage_dir/"
  done
  cp "$tmp/x/usr/share/doc/python3-skimage/copyright" "$skimage_dir/copyright"
  rm -rf "$tmp"
fi
