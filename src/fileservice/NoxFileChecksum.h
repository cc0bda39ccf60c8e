#pragma once

#include <QString>

// The version-1 checksum that ties a resumed transfer to the file it continues: the MD5 of
// the name and size followed by the MD5 of the content (a small file) or of five 100-byte
// samples (a large one). Empty for another version or a path that is not a regular file;
// an empty name means the file's own name.
QString fileChecksum(const QString& path, int csVersion, const QString& name = QString());
