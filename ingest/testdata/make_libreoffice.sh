#!/bin/sh
# Converts the flat ODS (red text, yellow cells) to the committed .xlsx with
# LibreOffice headless (Debian's libreoffice-calc-nogui).
set -e
cd "$(dirname "$0")"
out="$(mktemp -d)"
soffice --headless --convert-to xlsx --outdir "$out" libreoffice-deviation.fods
cp "$out/libreoffice-deviation.xlsx" .
rm -rf "$out"
