#pragma once

#include <QString>

#include "NoxHandOverBlock.h"
#include "NoxSingleton.h"

// The client's half of a drag out onto the shell: it offers the shell a local placeholder
// folder and, after the drop, learns from the copy-hook extension where that folder went.
class NoxDragOutBroker
{
public:
    static NoxDragOutBroker* instance() { return NoxSingleton<NoxDragOutBroker>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxDragOutBroker>::destroyInstance(); }

    static const QString kPlaceholderPrefix;
    // Seen by the user only when the extension is not loaded yet and the shell copies it.
    static const QString kPlaceholderHint;

    // Block layout shared with the extension.
    static constexpr int kPathOffset = 2;
    static constexpr int kLastUnitOffset = NoxHandOverBlock::kSize - 2;
    static constexpr int kMaxPathUnits = (kLastUnitOffset - kPathOffset) / 2;
    static constexpr quint8 kFormatMark = 2;
    static constexpr quint8 kStateArmed = 1;
    static constexpr quint8 kStateDropped = 2;
    static constexpr quint8 kStateOtherSource = 3;

    // In the system's own separators, as the shell names it.
    QString placeholderPath() const { return m_placeholderPath; }

    // Readies the block for one drag and returns the placeholder to offer. The drag runs
    // even when the block cannot be armed; it then has no result.
    QString arm();
    // After the drag: the folder the placeholder was dropped into ("/" separated, ending in
    // "/"), or empty. Only the drag armed last is answered, and only once.
    QString takeResult();

    // The target folder for the path the extension reported: the parent of the dropped
    // placeholder, with "/" separators and one trailing "/"; empty when there is none.
    static QString targetFromDropPath(const QString& dropPath);

private:
    friend class NoxSingleton<NoxDragOutBroker>;
    NoxDragOutBroker();

    QString m_placeholderPath;
    NoxHandOverBlock m_block;
    bool m_armed = false;
};
