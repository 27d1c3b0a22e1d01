/*
 * Encrypts data for the current user and decrypts it again, through the system's user data
 * protection on Windows and with AES-256-GCM under a key file elsewhere. The text functions wrap
 * the byte functions in Base64 so that the result fits where plain text is stored. Outside Windows
 * both directions take their key from userKey, which finds the path, reads or creates the file and
 * remembers the key per path. Encrypting raises DataProtectionError on failure, while decrypting
 * answers with an empty optional.
 */
#include "platform/data_protection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <mutex>

#ifdef Q_OS_WIN
#include "platform/win32/win32_user_data.h"
#else
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrin {

namespace {
std::mutex g_keyMutex;
QString g_keyFile;
} // namespace

QString dataProtectionKeyFile() {
    std::lock_guard lock(g_keyMutex);
    // The path set in code wins, then the environment variable, then the default. A variable of
    // blanks counts as unset, but any other value is used untrimmed.
    if (!g_keyFile.isEmpty())
        return g_keyFile;
    const QString configured = qEnvironmentVariable("TAVRIN_DATA_PROTECTION_KEY");
    if (!configured.trimmed().isEmpty())
        return configured;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tavrin-data-protection/user.key");
}

void setDataProtectionKeyFile(const QString& path) {
    std::lock_guard lock(g_keyMutex);
    g_keyFile = path;
}

#ifdef Q_OS_WIN

QByteArray protectForCurrentUser(const QByteArray& data) {
    unsigned long error = 0;
    const auto blob = win32::protectForUser(data.constData(), std::size_t(data.size()), error);
    if (!blob)
        throw DataProtectionError(QStringLiteral("CryptProtectData failed with error %1").arg(error));
    return QByteArray(blob->data(), qsizetype(blob->size()));
}

std::optional<QByteArray> unprotectForCurrentUser(const QByteArray& blob) {
    auto data = win32::unprotectForUser(blob.constData(), std::size_t(blob.size()));
    if (!data)
        return std::nullopt;
    QByteArray result(data->data(), qsizetype(data->size()));
    // Wiped only after the copy above is made, because result takes its bytes from this buffer.
    win32::wipe(*data);
    return result;
}

#else

namespace {

// Opens every blob and is also authenticated as GCM's additional data, so changing it makes
// existing blobs unreadable.
constexpr char kMagic[] = {'T', 'D', 'P', '1'};
constexpr int kMagicSize = int(sizeof kMagic);
// A blob is magic, nonce, cipher text and tag: 5 bytes of data give 4 + 12 + 5 + 16 = 37 bytes.
// Changing a size breaks the reading of stored blobs.
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}
unsigned char* bytes(QByteArray& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}

// Reads errno, so it must be called before another system call can overwrite it.
QString systemError(const QString& what, const QString& path) {
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// The key file, when it exists; raises when it exists but cannot be trusted: another owner, access for
// group or others (a key anyone else can read protects nothing), or the wrong size.
std::optional<QByteArray> readKeyFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only a missing file means that there is no key yet. Other failures raise, so that a key
        // which merely cannot be opened is not taken for an absent one.
        if (errno == ENOENT)
            return std::nullopt;
        throw DataProtectionError(systemError(QStringLiteral("cannot open key file"), path));
    }
    struct stat info {};
    QByteArray key(kKeySize, '\0');
    QString problem;
    // Inspects the open descriptor rather than the path, so the file checked is the file read.
    // Mode 0600 passes, while 0640 leaves 040 under the mask and is refused.
    if (::fstat(fd, &info) != 0)
        problem = systemError(QStringLiteral("cannot inspect key file"), path);
    else if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        problem = QStringLiteral("key file %1 is not a file readable by this user only").arg(path);
    else if (info.st_size != kKeySize || ::read(fd, key.data(), kKeySize) != kKeySize)
        problem = QStringLiteral("key file %1 is damaged").arg(path);
    ::close(fd);
    if (!problem.isEmpty())
        throw DataProtectionError(problem);
    return key;
}

// Creates the key file without ever replacing one: the key is written to a private temporary file and
// linked into place, so a process that starts at the same time either wins or reads the winner's key.
void createKeyFile(const QString& path) {
    const QFileInfo info(path);
    QDir().mkpath(info.dir().absolutePath());
    ::chmod(QFile::encodeName(info.dir().absolutePath()).constData(), 0700);
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(bytes(key), kKeySize) != 1)
        throw DataProtectionError(QStringLiteral("no random source for the key"));
    const QByteArray temp = QFile::encodeName(path) + ".new." + QByteArray::number(::getpid());
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DataProtectionError(systemError(QStringLiteral("cannot create key file"), path));
    // Synced before it is linked, so the final name does not appear ahead of the key's bytes.
    const bool written = ::write(fd, key.constData(), kKeySize) == kKeySize && ::fsync(fd) == 0;
    ::close(fd);
    // EEXIST counts as success: another process was first, and its key stays. The temporary name
    // is removed either way; after a successful link the key lives on under the final one.
    const bool linked =
        written && (::link(temp.constData(), QFile::encodeName(path).constData()) == 0 || errno == EEXIST);
    // unlink may change errno, which systemError needs below for the message.
    const int savedErrno = errno;
    ::unlink(temp.constData());
    if (!linked) {
        errno = savedErrno;
        throw DataProtectionError(systemError(QStringLiteral("cannot write key file"), path));
    }
}

QByteArray userKey() {
    const QString path = dataProtectionKeyFile();
    static std::mutex cacheMutex;
    static QHash<QString, QByteArray> cache;
    // Held through reading and creating, so threads of this process do not race to make the key. A
    // cached key is not read again, so a later change to the file goes unnoticed until the process
    // restarts.
    std::lock_guard lock(cacheMutex);
    if (auto it = cache.constFind(path); it != cache.constEnd())
        return *it;
    auto key = readKeyFile(path);
    if (!key) {
        createKeyFile(path);
        // Read back instead of using the generated key, because another process's file may have
        // won.
        key = readKeyFile(path);
        if (!key)
            throw DataProtectionError(QStringLiteral("key file %1 vanished").arg(path));
    }
    cache.insert(path, *key);
    return *key;
}

} // namespace

QByteArray protectForCurrentUser(const QByteArray& data) {
    const QByteArray key = userKey();
    // Fresh for each call: repeating a nonce under the same key breaks GCM. Equal data therefore
    // encrypts to different blobs.
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(bytes(nonce), kNonceSize) != 1)
        throw DataProtectionError(QStringLiteral("no random source for the nonce"));
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray cipher(data.size(), '\0');
    QByteArray tag(kTagSize, '\0');
    int length = 0;
    int finalLength = 0;
    // The order matters: the nonce length is set before key and nonce, the magic goes in before
    // the data, and the tag exists only after the final step. GCM adds no padding, so cipher is as
    // long as data.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                          kMagicSize) == 1 &&
        EVP_EncryptUpdate(ctx.get(), bytes(cipher), &length, bytes(data), int(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
    if (!ok)
        throw DataProtectionError(QStringLiteral("encryption failed"));
    return QByteArray(kMagic, kMagicSize) + nonce + cipher + tag;
}

std::optional<QByteArray> unprotectForCurrentUser(const QByteArray& blob) {
    // The shortest valid blob has 4 + 12 + 16 = 32 bytes and holds empty data.
    if (blob.size() < kMagicSize + kNonceSize + kTagSize || !blob.startsWith(QByteArray(kMagic, kMagicSize)))
        return std::nullopt;
    QByteArray key;
    // An unusable key gives the same answer as a blob that does not decrypt, so callers cannot
    // tell the two apart.
    try {
        key = userKey();
    } catch (const DataProtectionError&) {
        return std::nullopt;
    }
    const QByteArray nonce = blob.mid(kMagicSize, kNonceSize);
    const QByteArray cipher =
        blob.mid(kMagicSize + kNonceSize, blob.size() - kMagicSize - kNonceSize - kTagSize);
    QByteArray tag = blob.right(kTagSize);
    QByteArray plain(cipher.size(), '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The tag must be set before the final step, which compares it. Until that succeeds the bytes
    // in plain are unverified, so they are not returned on failure.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                          kMagicSize) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &length, bytes(cipher), int(cipher.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + length, &finalLength) == 1;
    if (!ok)
        return std::nullopt;
    return plain;
}

#endif

QString protectText(const QString& text) {
    return QString::fromLatin1(protectForCurrentUser(text.toUtf8()).toBase64());
}

// The flag tells whether the text was really decrypted; otherwise the stored text comes back
// unchanged, be it plain text or a blob that this user's key cannot open. Callers must look at the
// flag, as the text alone does not show which it was.
StoredSecret readProtectedText(const QString& stored) {
    // Strict decoding matters, because by default Qt skips invalid characters and would decode
    // ordinary text too.
    const auto decoded =
        QByteArray::fromBase64Encoding(stored.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded) {
        if (auto plain = unprotectForCurrentUser(*decoded))
            return {QString::fromUtf8(*plain), true};
    }
    return {stored, false};
}

} // namespace tavrin
