#!/usr/bin/env bash
# Runs the Orca test once against each window and prints what Orca said, step by step, the GTK 3
# twin beside the installer (and beside the probe with --probe):
#   tests/tools/orca_transcripts.sh [BUILD_DIR] [--probe]
# Checks that fail are reported by the test and do not stop the printing.
set -uo pipefail

build=build
other=Installer
for argument in "$@"; do
    case "$argument" in
        --probe) other=Probe ;;
        *) build="$argument" ;;
    esac
done
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

INSTALLER_ORCA_TRANSCRIPTS="$folder" "$build/tests/window_orca_test" \
    --gtest_filter="*/Gtk3Twin:*/$other" >"$folder/test.out" 2>&1
status=$?
grep -E '^\[ +(OK|FAILED) +\]' "$folder/test.out" | grep -v 'listed below'

# Step by step, the GTK twin on the left; temporary folders read as $HOME in both.
/usr/bin/python3 - "$folder/Gtk3Twin.txt" "$folder/$other.txt" "$other" <<'PYTHON'
import re
import sys

def steps(path):
    blocks = [("", [])]
    for line in open(path, encoding="utf-8").read().splitlines():
        line = re.sub(r"/tmp/installer-test-[A-Za-z0-9]+", "$HOME", line)
        if line.startswith("["):
            blocks.append((line, []))
        else:
            blocks[-1][1].append(line.strip())
    return blocks

left, right = steps(sys.argv[1]), steps(sys.argv[2])
print("%-58s | %s" % ("GTK 3 twin", sys.argv[3]))
print("-" * 58 + "-+-" + "-" * 58)
for index in range(max(len(left), len(right))):
    key_l, said_l = left[index] if index < len(left) else ("", [])
    key_r, said_r = right[index] if index < len(right) else ("", [])
    if key_l or key_r:
        print("%-58s | %s" % (key_l, key_r))
    for row in range(max(len(said_l), len(said_r))):
        l = said_l[row] if row < len(said_l) else ""
        r = said_r[row] if row < len(said_r) else ""
        print("%-58s | %s" % ("  " + l if l else "", "  " + r if r else ""))
PYTHON
exit $status
