#include "frontend/qt/board_picture.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <cstdlib>

namespace {

QImage decode(QIODevice& device) {
    QImageReader reader(&device);
    reader.setDecideFormatFromContent(true);
    // The header's size is read first: absurd dimensions are refused before anything is
    // decoded, and so is a picture whose reader cannot tell its size. (Qt reports a top-down
    // bitmap's height as negative, as the file holds it.)
    const QSize size = reader.size();
    const int width = std::abs(size.width());
    const int height = std::abs(size.height());
    if (size.isEmpty() && (width == 0 || height == 0 || size == QSize())) return QImage();
    if (width > BOARD_PICTURE_MAX_DIMENSION || height > BOARD_PICTURE_MAX_DIMENSION) return QImage();
    QImage image;
    if (!reader.read(&image) || image.isNull()) return QImage();
    if (image.width() > BOARD_PICTURE_MAX_DIMENSION || image.height() > BOARD_PICTURE_MAX_DIMENSION) return QImage();
    return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

QImage board_picture_from_bytes(const QByteArray& bytes) {
    if (bytes.size() > BOARD_PICTURE_MAX_FILE_SIZE) return QImage();
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return QImage();
    return decode(buffer);
}

QImage load_board_picture(const QString& path) {
    // Only a regular file is opened: opening a FIFO of that name would block the window until a
    // writer came, and a device might never end.
    if (!QFileInfo(path).isFile()) return QImage();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential() || file.size() > BOARD_PICTURE_MAX_FILE_SIZE)
        return QImage();
    return decode(file);
}
