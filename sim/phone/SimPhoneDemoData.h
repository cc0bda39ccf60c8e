#pragma once

#include <QString>

// Demo content for a phone: a few folders and documents in each category, small real
// pictures (PNG and JPEG), a short sound, two albums, and a phone.json that starts a phone
// on that storage with "--config".
namespace SimPhoneDemoData {

bool fill(const QString& root, QString* error);

} // namespace SimPhoneDemoData
