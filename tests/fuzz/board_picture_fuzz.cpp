// Fuzz target: the board picture file lm3sxxxx.bmp as the window loads it (Qt's image reader
// behind our size checks). The input is the file. Whatever it holds, the result is no picture or
// a picture within the size limits, in 32-bit RGB.
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frontend/qt/board_picture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_board_picture";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QImage picture = board_picture_from_bytes(bytes);
    if (picture.isNull()) return 0;
    if (picture.width() > BOARD_PICTURE_MAX_DIMENSION || picture.height() > BOARD_PICTURE_MAX_DIMENSION) std::abort();
    if (picture.format() != QImage::Format_RGB32) std::abort();
    volatile QRgb corner = picture.pixel(picture.width() - 1, picture.height() - 1);
    (void)corner;
    return 0;
}
