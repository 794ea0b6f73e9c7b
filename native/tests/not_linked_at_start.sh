#!/bin/sh
# Usage: not_linked_at_start.sh EXECUTABLE WHAT LIBRARY...
# Fails when the executable, or a library it links, needs one of the libraries named (lib<name>.so),
# which the program opens itself when it first needs them. WHAT names them in the messages.
program=$1 what=$2
shift 2
libs=$(ldd "$program") || { echo "ldd could not list the libraries of $program"; exit 1; }
# What ldd lists must be the program's: its webview library is always among them.
echo "$libs" | grep -q 'libwebkit2gtk-4\.1\.so' || { printf 'no webview library listed:\n%s\n' "$libs"; exit 1; }
names=$(echo "$@" | tr ' ' '|')
if echo "$libs" | grep -E "lib($names)\.so"; then
  echo "the program loads $what as it starts (listed above)"
  exit 1
fi
echo "none of $what among the $(echo "$libs" | wc -l) libraries the program starts with"
