/*
 * Creates a demo phone's content under a root folder. SimPhoneStorage lays out the storage first.
 * Text, CSV, PDF and WAV files are then generated in memory and written into the category folders,
 * followed by landscape pictures in the category and album folders, and last a phone.json with the
 * demo identity. fill stops at the first write that fails and reports it through error. Everything
 * written before that point stays on disk.
 */
#include "SimPhoneDemoData.h"

#include <cmath>

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>

#include "SimJson.h"
#include "SimPhoneStorage.h"

namespace {

// Creates any missing parent folders first, so nested demo paths such as a folder two levels deep
// need no separate step. A short write counts as a failure just like a failed open. error must
// point somewhere, because it is written without a check.
bool writeFile(const QString& path, const QByteArray& bytes, QString* error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncate makes a second fill over the same root replace the earlier contents instead of
    // appending to them.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// A landscape-like picture: a sky gradient, a sun and hills, in the given hue.
QImage picture(int width, int height, int hue)
{
    // The sun is a disc at 70% of the width and 30% of the height with a radius of 12% of the
    // height. For 320x240 that is a centre of (224, 72) and a radius of 28.8 pixels.
    QImage image(width, height, QImage::Format_RGB32);
    const double sunX = width * 0.7;
    const double sunY = height * 0.3;
    const double sunR = height * 0.12;
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The hill line lies between 57% and 73% of the height and makes about one and a half
            // sine waves across the width. The hue shifts the phase, so each picture gets a
            // different skyline.
            const double hill = height * (0.65 + 0.08 * std::sin(x * 6.28 / width * 1.5 + hue));
            QColor color;
            // The sun is tested first, so it is drawn over both the sky and the hills. Pixels
            // below the hill line become ground, and the rest is sky.
            if (std::hypot(x - sunX, y - sunY) < sunR)
                color = QColor(255, 230, 120);
            else if (y > hill)
                color = QColor::fromHsv((hue + 100) % 360, 160, 120 + 60 * (height - y) / height);
            else
                color = QColor::fromHsv(hue % 360, 90 + 100 * y / height, 255 - 60 * y / height);
            line[x] = color.rgb();
        }
    }
    return image;
}

// QImage::save picks PNG or JPEG from the file extension, which is how the same helper writes both
// kinds of demo picture.
bool writeImage(const QString& path, const QImage& image, QString* error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path)) {
        *error = QStringLiteral("cannot write picture %1").arg(path);
        return false;
    }
    return true;
}

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
QByteArray toneWav()
{
    // With 8000 samples per second for one second, the data is 8000 16-bit samples, which is 16000
    // bytes.
    constexpr int kRate = 8000;
    QByteArray samples;
    QDataStream pcm(&samples, QIODevice::WriteOnly);
    // WAV stores its samples and header fields little-endian, so both streams switch from
    // QDataStream's default big-endian order.
    pcm.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < kRate; ++i)
        pcm << static_cast<qint16>(8000 * std::sin(2 * M_PI * 440 * i / kRate));
    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 bytes of fmt chunk
    // and 8 bytes of data header, which is 36, plus the samples. Here that is 36 + 16000 = 16036.
    out << quint32(36 + samples.size());
    out.writeRawData("WAVEfmt ", 8);
    // These are the fmt fields in order: chunk size 16, format 1 (PCM), 1 channel, the sample
    // rate, the byte rate (8000 × 2 = 16000), the block align of 2 bytes and 16 bits per sample.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(kRate) << quint32(kRate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples.size());
    out.writeRawData(samples.constData(), samples.size());
    return wav;
}

// A one-page PDF with one line of text.
QByteArray onePagePdf(const QByteArray& text)
{
    // The text goes into a PDF string literal unchanged, so callers pass plain text. The font is
    // referenced as F1, which matches the page's resource entry.
    const QByteArray stream = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    // The object numbers are list positions plus one, so the "2 0 R", "3 0 R", "4 0 R" and "5 0 R"
    // references above depend on the list keeping this order.
    QByteArray pdf = "%PDF-1.4\n";
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Each object's byte offset is recorded before the object is appended. The cross-reference
        // table lists these offsets so a reader can find each object.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const int xref = pdf.size();
    // The table starts with the free entry for object 0, so its count and the trailer's /Size are
    // objects + 1, which is 6 here.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace

namespace SimPhoneDemoData {

bool fill(const QString& root, QString* error)
{
    // prepare must succeed before anything is written, because the category and album folders
    // below are taken from this storage.
    const SimPhoneStorage storage(root);
    if (!storage.prepare(error))
        return false;
    // Category numbers are passed as they stand. The local names only say which folder each one
    // gives.
    const QString udisk = storage.categoryDir(1);
    const QString camera = storage.categoryDir(3);
    const QString phone = storage.categoryDir(9);
    const QString sd = storage.categoryDir(11);
    const QString usb = storage.categoryDir(12);
    const QString albums = storage.albumsDir();

    const QList<QPair<QString, QByteArray>> files = {
        {udisk + QStringLiteral("/说明.txt"), QStringLiteral("这是诺克优盘的演示内容。\r\n").toUtf8()},
        {udisk + QStringLiteral("/工作文档/季度报告.md"),
         QStringLiteral("# 季度报告\n\n- 销售额: 120 万\n- 新用户: 3400\n").toUtf8()},
        {udisk + QStringLiteral("/工作文档/预算.csv"), QByteArray("item,amount\nrent,12000\nequipment,4500\n")},
        {udisk + QStringLiteral("/工作文档/会议纪要.txt"), QStringLiteral("周一例会: 讨论新版本发布计划。\n").toUtf8()},
        {udisk + QStringLiteral("/工作文档/产品手册.pdf"), onePagePdf("NoxDisk demo manual")},
        {phone + QStringLiteral("/Download/invoice-2024-05.pdf"), onePagePdf("Invoice 2024-05")},
        {phone + QStringLiteral("/Music/tone.wav"), toneWav()},
        {phone + QStringLiteral("/Documents/notes.txt"), QByteArray("Buy milk\nCall the plumber\n")},
        {sd + QStringLiteral("/Backup/contacts.csv"), QByteArray("name,phone\nAlice,13800000001\nBob,13800000002\n")},
        {usb + QStringLiteral("/资料/清单.txt"), QStringLiteral("1. 护照\n2. 充电器\n3. 相机\n").toUtf8()},
    };
    for (const auto& [path, bytes] : files) {
        if (!writeFile(path, bytes, error))
            return false;
    }
    // Movies is left empty, so the demo also shows a folder with nothing in it.
    QDir().mkpath(sd + QStringLiteral("/Movies"));

    const QList<QPair<QString, QImage>> pictures = {
        {udisk + QStringLiteral("/图片/风景.png"), picture(320, 240, 200)},
        {udisk + QStringLiteral("/图片/日落.jpg"), picture(320, 240, 20)},
        {camera + QStringLiteral("/DCIM/Camera/IMG_20240501_101500.jpg"), picture(480, 360, 180)},
        {camera + QStringLiteral("/DCIM/Camera/IMG_20240501_101730.jpg"), picture(480, 360, 90)},
        {camera + QStringLiteral("/DCIM/Screenshots/Screenshot_20240502.png"), picture(240, 480, 260)},
        {albums + QStringLiteral("/旅行/IMG_0001.jpg"), picture(400, 300, 210)},
        {albums + QStringLiteral("/旅行/IMG_0002.jpg"), picture(400, 300, 30)},
        {albums + QStringLiteral("/旅行/IMG_0003.png"), picture(300, 400, 120)},
        {albums + QStringLiteral("/家人/IMG_0101.jpg"), picture(400, 300, 330)},
    };
    for (const auto& [path, image] : pictures) {
        if (!writeImage(path, image, error))
            return false;
    }

    // This object holds the identity and the storage location that a phone reads when started with
    // this file.
    const QJsonObject config{
        {QStringLiteral("storage"), QStringLiteral(".")},
        {QStringLiteral("deviceId"), QStringLiteral("DEMOPHONE0001")},
        {QStringLiteral("deviceName"), QStringLiteral("演示手机")},
        {QStringLiteral("deviceType"), 2},
        {QStringLiteral("ownerId"), 10001},
        {QStringLiteral("ownerName"), QStringLiteral("演示用户")},
        {QStringLiteral("appVersion"), 120},
    };
    // The file goes at the root itself, not in a category, with compact JSON and a trailing
    // newline.
    return writeFile(QDir(root).absoluteFilePath(QStringLiteral("phone.json")), SimJson::compact(config) + '\n', error);
}

} // namespace SimPhoneDemoData
