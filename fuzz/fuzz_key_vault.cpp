// The key vault's file "content_keys.enc". The first byte picks the part:
//  even: the rest is the file as found on disk;
//  odd:  the rest is the document inside it, sealed as the vault seals it;
// either way, no lookup fails, a key read is 32 bytes, and the vault recovers: a new key can be
// stored and a fresh vault over the same folder reads it back, with the keys read before.

#include "fuzz_store_kit.h"
#include "fuzz_support.h"

#include "core/async/clock.h"
#include "core/storage/secure_store.h"
#include "features/player/data/cache/aes_gcm.h"
#include "features/player/data/cache/cache_errors.h"
#include "features/player/data/cache/content_key_vault.h"

#include <QCoroTask>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

using namespace qavi;

namespace {

const QByteArray kMasterKey(32, '\x4d');
const QByteArray kNewKey(32, '\x4e');
const QByteArray kSidecarHeader("QAKV\x02", 5);

using fuzz::finish;
using fuzz::FixedClock;
using fuzz::MemoryStore;

MemoryStore &store()
{
    static MemoryStore instance;
    instance.items.insert(ContentKeyVault::kMasterKeyItem, QString::fromLatin1(kMasterKey.toBase64()));
    return instance;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        fuzz::fail("cannot write the fuzz input");
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    fuzz::ensureApplication();
    FixedClock clock;
    QTemporaryDir dir;
    auto vault = ContentKeyVault::create(store(), dir.path(), clock);
    finish(vault->put(QStringLiteral("track-1"), QByteArray(32, '\x01')));
    finish(vault->put(QStringLiteral("tr\xc3\xa4ck/2"), QByteArray(32, '\x02')));
    QFile file(vault->sidecarPath());
    if (!file.open(QIODevice::ReadOnly))
        fuzz::fail("the vault wrote no file");
    const QByteArray sealed = file.readAll();
    const QByteArrayView view(sealed);
    const auto document = aesGcmOpen(kMasterKey, view.sliced(5, kAesGcmNonceLength), view.sliced(5 + kAesGcmNonceLength),
                                     view.first(5));
    if (!document)
        fuzz::fail("the vault's own file does not open");
    return {QByteArray(1, '\0') + sealed, QByteArray(1, '\1') + *document,
            QByteArray(1, '\1') + QByteArray("{\"keys\":{\"a\":\"not a key\",\"b\":7},\"legacyAliases\":[\"qavi.cek.x\",3]}")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::ensureApplication();
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    FixedClock clock;
    QTemporaryDir dir;
    const QString sidecar = dir.filePath(ContentKeyVault::kSidecarFileName);
    if (data[0] % 2 == 0) {
        writeFile(sidecar, input);
    } else {
        const QByteArray nonce(kAesGcmNonceLength, '\x07');
        writeFile(sidecar, kSidecarHeader + nonce + aesGcmSeal(kMasterKey, nonce, input, kSidecarHeader));
    }

    auto vault = ContentKeyVault::create(store(), dir.path(), clock);
    const ContentKeyLookup before = finish(vault->lookup(QStringLiteral("track-1")));
    fuzz::check(!before.key || before.key->size() == 32, "a key read is not 32 bytes");
    try {
        finish(vault->put(QStringLiteral("fresh"), kNewKey));
    } catch (const ContentKeyVaultUnavailableException &) {
        return 0;
    }
    auto reopened = ContentKeyVault::create(store(), dir.path(), clock);
    fuzz::check(finish(reopened->get(QStringLiteral("fresh"))) == kNewKey, "a stored key is lost");
    fuzz::check(finish(reopened->lookup(QStringLiteral("track-1"))).key == before.key, "a key read before changed");
    return 0;
}
