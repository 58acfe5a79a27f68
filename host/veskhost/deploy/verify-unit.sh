#!/bin/sh
# systemd-analyze verify on the shipped unit, pointed at a built program:
# verify-unit.sh UNIT PROGRAM FOLDER
set -eu
unit=$1 program=$2 folder=$3
mkdir -p "$folder"
sed "s|/usr/local/bin/veskhost|$program|g" "$unit" >"$folder/veskhost.service"
out=$(systemd-analyze verify --man=no "$folder/veskhost.service" 2>&1) || { echo "$out"; exit 1; }
# verify exits 0 on some warnings (an unknown setting among them): none may be left.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
