#pragma once

#include <QObject>

// Common base of the payloads a LAN message carries.
class NoxBaseMessage : public QObject
{
    Q_OBJECT
public:
    NoxBaseMessage() = default;
};
