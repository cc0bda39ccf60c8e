#include "NoxAlbumFolderTable.h"

NoxAlbumFolderTable& NoxAlbumFolderTable::instance()
{
    // Built on first use; C++ guards the construction against concurrent first calls, and
    // nothing changes the table afterwards.
    static NoxAlbumFolderTable table;
    return table;
}

NoxAlbumFolderTable::NoxAlbumFolderTable()
    : m_names{
          {QStringLiteral("/DCIM"), QStringLiteral("相册")},
          {QStringLiteral("/Camera"), QStringLiteral("相机")},
          {QStringLiteral("/Screenshots"), QStringLiteral("截图")},
          {QStringLiteral("/WeiXin"), QStringLiteral("微信")},
          {QStringLiteral("/QQ"), QStringLiteral("QQ")},
          {QStringLiteral("/Downloads"), QStringLiteral("系统下载")},
          {QStringLiteral("/Documents"), QStringLiteral("文档")},
          {QStringLiteral("/UCDownloads"), QStringLiteral("UC下载")},
      },
      m_priorities{
          {QStringLiteral("/Camera"), 10},
          {QStringLiteral("/DCIM"), 9},
          {QStringLiteral("/Screenshots"), 8},
          // The made-up "all photos" album goes last.
          {QStringLiteral("/全部照片"), -1},
      }
{
}

QString NoxAlbumFolderTable::displayName(const QString& path, const QString& fallback) const
{
    return m_names.value(path, fallback);
}
