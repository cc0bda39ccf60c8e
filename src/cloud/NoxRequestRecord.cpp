/*
 * Builds and reads one request record. The setters return the record so that creation chains into
 * sending. The typed readers return 0 or an empty string for an index outside params instead of
 * failing.
 */
#include "NoxRequestRecord.h"

#include "NoxUtils.h"

NoxRequestRecord::NoxRequestRecord(int requestType, int requestId)
    : id(requestId)
    , type(requestType)
{
}

NoxRequestRecord* NoxRequestRecord::setTimeout(qint64 ms)
{
    // A non-positive ms stores -1, the never-expires value. Otherwise the deadline is absolute:
    // for example, now plus 5000 for a five-second limit.
    deadline = ms <= 0 ? -1 : NoxUtils::currentMSecs() + ms;
    return this;
}

NoxRequestRecord* NoxRequestRecord::addParam(const QVariant& value)
{
    params.append(value);
    return this;
}

NoxRequestRecord* NoxRequestRecord::addFileParam(QFile* destination)
{
    // An empty QVariant takes the file's slot in params, so later indices keep their positions.
    params.append(QVariant());
    file = destination;
    return this;
}

int NoxRequestRecord::intParam(int i) const
{
    return i >= 0 && i < params.size() ? params.at(i).toInt() : 0;
}

qint64 NoxRequestRecord::longParam(int i) const
{
    return i >= 0 && i < params.size() ? params.at(i).toLongLong() : 0;
}

QString NoxRequestRecord::stringParam(int i) const
{
    return i >= 0 && i < params.size() ? params.at(i).toString() : QString();
}
