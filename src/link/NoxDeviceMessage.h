#pragma once

#include <QString>

#include "NoxBaseMessage.h"

// The PC's payload ("DV" keys).
class NoxDeviceMessage : public NoxBaseMessage
{
    Q_OBJECT
public:
    // This PC: the signed-in user's id and nickname, or 0 and the PC's nickname.
    NoxDeviceMessage();
    NoxDeviceMessage(int usrId, const QString& ownerName);

    // An empty payload, as read from another PC's message.
    static NoxDeviceMessage* empty();

    int usrId() const { return m_usrId; }
    QString ownerName() const { return m_ownerName; }
    int deviceType() const { return m_deviceType; }
    QString content() const { return m_content; }
    void setContent(const QString& content) { m_content = content; }

private:
    struct Empty
    {
    };
    explicit NoxDeviceMessage(Empty) {}

    int m_usrId = 0;
    QString m_ownerName;
    int m_deviceType = 0;
    QString m_content;
};
