#pragma once

// Seals a plain file into a cache container under `key`, as the downloader stores a track.

#include "features/player/data/cache/encrypted_chunk_codec.h"

#include <QFile>
#include <QString>

namespace qavi::bench {

// Writes the container of `plainPath` to `containerPath`; that path, or empty on failure.
inline QString sealContainer(const QString &plainPath, const QString &containerPath, const QByteArray &key)
{
    QFile plain(plainPath);
    if (!plain.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = plain.readAll();
    EncryptedChunkCodec codec;
    const ChunkContainerHeader header = codec.buildHeader(bytes.size());
    QByteArray sealed = EncryptedChunkCodec::serializeHeader(header);
    for (qint64 i = 0; i < header.chunkCount(); ++i)
        sealed += codec.encryptChunk(static_cast<quint32>(i), key, header.noncePrefix,
                                     bytes.mid(i * header.chunkSize, header.chunkSize));
    QFile out(containerPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(sealed) != sealed.size())
        return {};
    return containerPath;
}

} // namespace qavi::bench
