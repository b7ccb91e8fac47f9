// Hex text, as the protocol's list transfers and the update key files write bytes. Pure functions; any thread.
#pragma once

// The value of one hex digit (either case), or -1 for any other character.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
