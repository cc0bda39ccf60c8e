#pragma once

class QRecursiveMutex;

// The process-wide mutex under which every single service is created. Recursive, because
// creating one service may create another.
QRecursiveMutex& noxSingletonMutex();

// Lazily created single instance with no parent. destroyInstance() deletes it and clears
// the pointer, so the next instance() starts from a clean object (used at shutdown and by
// tests).
template<class T>
class NoxSingleton
{
public:
    static T* instance();
    static void destroyInstance();
    static bool exists();

private:
    static inline T* s_instance = nullptr;
};

#include <QMutexLocker>
#include <QRecursiveMutex>

template<class T>
T* NoxSingleton<T>::instance()
{
    QMutexLocker locker(&noxSingletonMutex());
    if (!s_instance)
        s_instance = new T();
    return s_instance;
}

template<class T>
void NoxSingleton<T>::destroyInstance()
{
    T* old = nullptr;
    {
        QMutexLocker locker(&noxSingletonMutex());
        old = s_instance;
        s_instance = nullptr;
    }
    delete old;
}

template<class T>
bool NoxSingleton<T>::exists()
{
    QMutexLocker locker(&noxSingletonMutex());
    return s_instance != nullptr;
}
