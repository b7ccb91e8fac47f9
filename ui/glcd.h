// Monochrome drawing library: text, lines, shapes, bars, dials and bitmaps in a 128 x 64 one-bit buffer in
// memory. Nothing shows the buffer. Only "systemTasks" draws; the buffer takes no lock.
//
// Pixel (x, y) is bit y % 8 of byte (127 - x % 128) * 8 + (y % 64) / 8. Modes (`type`): 0 clears, 2 inverts,
// 3 inverts the part of the 8-pixel strip that the shape does not cover, anything else sets. Shapes are written
// through a 16-bit window of two vertically adjacent bytes, so a shape starting inside a band spills into the
// next band, and the band after the last is the first.
#pragma once

#include <cstdint>

extern uint8_t glcd_buffer[1024];
extern int glcd_x_offset;

// Fonts: the built-in fixed 3 x 5 font (characters 32..127) and the proportional 10-pixel font, both in the
// GLCDFontCreator2 layout; the 3-byte and 5-byte glyph tables of 42 characters.
extern const uint8_t* const glcd_font_small;
extern const uint8_t* const glcd_font_prop10;
extern const uint8_t* const glcd_glyphs3;
extern const uint8_t* const glcd_glyphs5;

void glcd_initialize();
void glcd_clear(bool filled);
void glcd_write();
void glcd_flushAll();
void glcd_flushPage();
void glcd_set_x_offset(int offset);

void glcd_writeByteBufferedAt(uint8_t x, uint8_t y, uint8_t v, uint8_t type);
void glcd_drawPixel(uint8_t x, uint8_t y, uint8_t type);
void glcd_drawLine(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type);
void glcd_drawRect(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type);
void glcd_fillRect(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type);
void glcd_drawCircle(uint8_t xc, uint8_t yc, uint8_t r, uint8_t type);
void glcd_fillCircle(uint8_t xc, uint8_t yc, uint8_t r, uint8_t type);

uint8_t glcd_drawCharLimited(uint8_t x, uint8_t y, uint8_t clip_left, uint8_t clip_right, uint8_t c,
                             const uint8_t* font, uint8_t type);
uint8_t glcd_drawChar2(uint8_t x, uint8_t y, uint8_t c, const uint8_t* font, uint8_t type);
uint8_t glcd_drawStringFont(uint8_t x, uint8_t y, const char* text, const uint8_t* font, uint8_t type);
uint8_t glcd_drawStringFontCentered(uint8_t x, uint8_t y, uint8_t field, const char* text, const uint8_t* font,
                                    uint8_t type);
uint8_t glcd_drawStringFontRightAligned(uint8_t x, uint8_t y, const char* text, const uint8_t* font, uint8_t type);
uint8_t glcd_drawStringFontLimited(uint8_t x, uint8_t y, uint8_t clip_right, uint8_t scroll, const char* text,
                                   const uint8_t* font, uint8_t type);
uint8_t glcd_drawStringFontLimitedCut(uint8_t x, uint8_t y, uint8_t clip_right, uint8_t scroll, const char* text,
                                      const uint8_t* font, uint8_t type);
uint8_t glcd_drawStringFontTrim(uint8_t x, uint8_t y, uint8_t length, uint32_t counter, const char* text,
                                const uint8_t* font, uint8_t type);
uint8_t glcd_drawStringFontRightAlignedTrim(uint8_t x, uint8_t y, uint8_t length, uint32_t counter, const char* text,
                                            const uint8_t* font, uint8_t type);

void glcd_drawString(uint8_t x, uint8_t y, const char* text, uint8_t type);
void glcd_drawStringCentered(uint8_t x, uint8_t y, uint8_t field, const char* text, uint8_t type);
void glcd_drawInt(uint8_t x, uint8_t y, int value, uint8_t type);
void glcd_drawFloat(uint8_t x, uint8_t y, uint8_t type, float value);
void glcd_drawChar(uint8_t x, uint8_t y, char c, uint8_t type);
void glcd_drawBigChar(uint8_t x, uint8_t y, char c, uint8_t type);
void glcd_drawHex(uint8_t x, uint8_t y, uint32_t value, uint8_t type);
void glcd_drawCharInt(uint8_t x, uint8_t y, uint8_t value, uint8_t type);
void glcd_drawBigString(uint8_t x, uint8_t y, const char* text, uint8_t type);
void glcd_drawBigStringCentered(uint8_t x, uint8_t y, uint8_t field, const char* text, uint8_t type);

void glcd_drawPot(uint8_t x, uint8_t y, uint8_t kind, bool inverted, float min, float max, float value);
void glcd_drawPotLog(uint8_t x, uint8_t y, uint8_t kind, bool inverted, float min, float max, float value);
void glcd_drawBar1(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t knob_radius, bool filled_knob, uint8_t type,
                   float min, float max, float value);
void glcd_drawVu(uint8_t x0, uint8_t y0, uint8_t x1, uint8_t y1, uint8_t type, float level, float top_db,
                 float bottom_db);
void glcd_drawSmallArrow(uint8_t x, uint8_t y, bool right, uint8_t type);
void glcd_drawArrow(uint8_t x, uint8_t y, uint8_t direction, uint8_t type);
void glcd_drawFullImage(const uint8_t* image);
void glcd_drawFullImageOffset(const uint8_t* image, uint8_t x_offset);
void glcd_drawImage(const uint8_t* bytes, uint8_t x, uint8_t y, uint8_t height, uint8_t width, uint8_t type);
void glcd_drawIcon(uint8_t x, uint8_t y, const uint8_t* pixels, uint8_t size, uint8_t type);
void glcd_drawScrollBar(uint8_t x, uint8_t y, uint8_t width, uint8_t count, uint8_t index);

int getFontAddress(char c);
int getBigFontAddress(char c);
bool isValue(char c);
bool isBigValue(char c);

// Test access: the pixel (x, y) of the buffer.
bool glcd_getPixel(uint8_t x, uint8_t y);
