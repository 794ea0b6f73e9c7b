#!/bin/sh
# Fails when the executable given, or a library it links, needs one of FFmpeg's libraries.
libs=$(ldd "$1") || { echo "ldd could not list the libraries of $1"; exit 1; }
# What ldd lists must be the program's: its webview library is always among them.
echo "$libs" | grep -q 'libwebkit2gtk-4\.1\.so' || { printf 'no webview library listed:\n%s\n' "$libs"; exit 1; }
if echo "$libs" | grep -E 'lib(avcodec|avformat|avutil|swresample)\.so'; then
  echo "the program loads FFmpeg's libraries as it starts (listed above)"
  exit 1
fi
echo "no FFmpeg library among the $(echo "$libs" | wc -l) the program starts with"
