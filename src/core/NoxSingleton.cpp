/*
 * Supplies one recursive mutex, built safely on first call, that every singleton shares.
 */
#include "NoxSingleton.h"

QRecursiveMutex& noxSingletonMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}
