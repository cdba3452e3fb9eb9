// The board picture lm3sxxxx.bmp, read with Qt's own image reader (QImageReader), which takes
// every bitmap variant image editors write: 1, 4, 8, 16, 24 and 32 bits per pixel, colour
// tables, bit-field masks (16-bit 5-6-5 and 5-5-5, 32-bit with or without alpha), all header
// versions, rows bottom-up or top-down. Called once, on the front end's thread, at the window's
// first paint. A missing or unreadable file, one over BOARD_PICTURE_MAX_FILE_SIZE or a picture
// over BOARD_PICTURE_MAX_DIMENSION in either direction gives a null image (no picture), and the
// size is checked before any pixel is decoded.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

inline constexpr const char* BOARD_PICTURE_FILE = "lm3sxxxx.bmp";
// Larger pictures or files are refused (the window is 500 x 580).
inline constexpr int BOARD_PICTURE_MAX_DIMENSION = 4096;
inline constexpr qint64 BOARD_PICTURE_MAX_FILE_SIZE = 64ll * 1024 * 1024;

// The picture in 32-bit RGB (QImage::Format_RGB32), or a null image.
QImage load_board_picture(const QString& path);
// The same from the bytes of a whole file.
QImage board_picture_from_bytes(const QByteArray& bytes);
