// The DLL links no C runtime; these are the few helpers the compiler may call on its own.

#include <stddef.h>

extern "C" {

void* memset(void* target, int value, size_t bytes)
{
    unsigned char* p = static_cast<unsigned char*>(target);
    while (bytes--)
        *p++ = static_cast<unsigned char>(value);
    return target;
}

void* memcpy(void* target, const void* source, size_t bytes)
{
    unsigned char* t = static_cast<unsigned char*>(target);
    const unsigned char* s = static_cast<const unsigned char*>(source);
    while (bytes--)
        *t++ = *s++;
    return target;
}

void* memmove(void* target, const void* source, size_t bytes)
{
    unsigned char* t = static_cast<unsigned char*>(target);
    const unsigned char* s = static_cast<const unsigned char*>(source);
    if (t < s) {
        while (bytes--)
            *t++ = *s++;
    } else {
        t += bytes;
        s += bytes;
        while (bytes--)
            *--t = *--s;
    }
    return target;
}

int memcmp(const void* a, const void* b, size_t bytes)
{
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (; bytes; --bytes, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

// Reached only through a broken object; the interfaces' abstract tables name it.
void __cxa_pure_virtual()
{
    for (;;) {
    }
}

} // extern "C"
