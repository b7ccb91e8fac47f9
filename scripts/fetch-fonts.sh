#!/usr/bin/env bash
# Fetches the outline fonts the display's bitmap fonts are rasterised from, into third_party/fonts (not in git).
# Pinned versions from the npm registry: Montserrat (SIL OFL 1.1) and the free solid symbol font (SIL OFL 1.1).
# The build rasterises them with FreeType; nothing is fetched at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
DEST=third_party/fonts
MONT=$DEST/node_modules/@expo-google-fonts/montserrat/500Medium/Montserrat_500Medium.ttf
SYM=$DEST/node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.ttf
if [ -f "$MONT" ] && [ -f "$SYM" ]; then exit 0; fi
if ! command -v npm >/dev/null; then
  echo "fetch-fonts: npm is needed once to fetch the fonts (apt-get install npm)" >&2
  exit 1
fi
mkdir -p "$DEST"
echo "fetch-fonts: fetching the display's outline fonts (Montserrat and a symbol font) from the npm registry into" \
  "$DEST: this needs the network, once only; npm may say nothing for a minute or more"
if ! npm install --no-save --no-audit --no-fund --ignore-scripts --prefix "$DEST" \
  @expo-google-fonts/montserrat@0.4.2 @fortawesome/fontawesome-free@5.15.4; then
  echo "fetch-fonts: npm could not fetch the fonts (is the network reachable?); run make again once it is" >&2
  exit 1
fi
test -f "$MONT" && test -f "$SYM"
