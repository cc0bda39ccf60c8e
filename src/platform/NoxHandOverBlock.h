#pragma once

#include <cstdint>

#include <QtGlobal>

// The named 65536-byte block through which the shell extension reports where a dragged
// placeholder folder was dropped. Created (or opened, if it exists) by the program with
// read/write access; the layout is the caller's business.
class NoxHandOverBlock
{
public:
    static constexpr int kSize = 65536;
    // The name both sides use; the Linux implementation prefixes "/".
    static const char* const kName;

    NoxHandOverBlock() = default;
    ~NoxHandOverBlock();
    NoxHandOverBlock(const NoxHandOverBlock&) = delete;
    NoxHandOverBlock& operator=(const NoxHandOverBlock&) = delete;

    // Creates the block or opens the existing one; true when it is open afterwards.
    bool open();
    bool isOpen() const { return m_handle != kNoHandle; }
    // Gives the handle up; the block goes away with the last user, as a Windows mapping does.
    void close();

    // The whole block, or nullptr; every view is given back with unmap().
    uchar* map();
    void unmap(uchar* view);

private:
    static constexpr intptr_t kNoHandle = -1;
    intptr_t m_handle = kNoHandle;
};
