#include "NoxDragOutBroker.h"

#include <cstring>

#include <QDir>
#include <QStandardPaths>
#include <QVector>
#include <QtEndian>

const QString NoxDragOutBroker::kPlaceholderPrefix = QStringLiteral("NoxDnD-");
const QString NoxDragOutBroker::kPlaceholderHint = QStringLiteral("重启系统后支持拖拽下载");

NoxDragOutBroker::NoxDragOutBroker()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QLatin1Char('/') +
                           kPlaceholderPrefix + kPlaceholderHint;
    QDir().mkpath(folder);
    m_placeholderPath = QDir::toNativeSeparators(folder);
}

QString NoxDragOutBroker::arm()
{
    m_armed = false;
    // The path and its 0 unit must end inside the block, at the latest in its last unit.
    if (m_placeholderPath.size() > kMaxPathUnits || !m_block.open())
        return m_placeholderPath;
    uchar* block = m_block.map();
    if (!block) {
        m_block.close();
        return m_placeholderPath;
    }
    qToLittleEndian<quint16>(quint16(kStateArmed) << 8 | kFormatMark, block);
    const ushort* units = m_placeholderPath.utf16();
    for (int i = 0; i <= m_placeholderPath.size(); ++i) // with the 0 unit
        qToLittleEndian<quint16>(units[i], block + kPathOffset + 2 * i);
    qToLittleEndian<quint16>(0, block + kLastUnitOffset);
    m_block.unmap(block);
    m_armed = true;
    return m_placeholderPath;
}

QString NoxDragOutBroker::takeResult()
{
    // A block left in state 2 by an earlier drag, or by a drag this one could not arm, is
    // not this drag's answer.
    if (!m_armed)
        return QString();
    m_armed = false;
    uchar* block = m_block.map();
    if (!block) {
        m_block.close();
        return QString();
    }
    QString dropPath;
    // A path that runs into the last unit did not end inside the block: not trusted.
    if (block[0] == kFormatMark && block[1] == kStateDropped &&
        qFromLittleEndian<quint16>(block + kLastUnitOffset) == 0) {
        QVector<ushort> units;
        for (int offset = kPathOffset; offset < kLastUnitOffset; offset += 2) {
            const ushort unit = qFromLittleEndian<quint16>(block + offset);
            if (!unit)
                break;
            units.append(unit);
        }
        dropPath = QString::fromUtf16(units.constData(), units.size());
    }
    m_block.unmap(block);
    return targetFromDropPath(dropPath);
}

QString NoxDragOutBroker::targetFromDropPath(const QString& dropPath)
{
    QString path = QDir::fromNativeSeparators(dropPath);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return path.left(slash + 1);
}
