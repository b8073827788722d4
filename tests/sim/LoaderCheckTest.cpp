// The box's loader checks against what the tool's GetLoader prepares.
#include "LoaderSecrets.h"
#include "MadeUpLoaders.h"
#include "loader/LoaderSet.h"
#include "loader/BoxInfo.h"
#include "loader/Crc32.h"
#include "loader/LoaderCipher.h"
#include "loader/LoaderDecrypt.h"
#include "loader/LoaderImages.h"
#include "sim/LoaderCheck.h"
#include "sim/Models.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace boxsim;

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the tool sends to the boot monitor for a model: QX_LOADERSIZE + 4
// bytes of the prepared buffer.
Bytes Prepare(const QString& model, const QString& boxIp = QStringLiteral("192.168.0.20"), bool recover = false)
{
    auto info = std::make_unique<zt::TBoxInfo>();
    zt::ClearBoxInfo(*info);
    QString open, save;
    zt::GetLoader(*info, model, boxIp, recover, open, save);
    return Bytes(info->QX_LOADER, info->QX_LOADER + info->QX_LOADERSIZE + 4);
}

// Writes a fresh trailer after a change to the loader bytes.
void Seal(Bytes& upload)
{
    const std::size_t n = upload.size() - 4;
    const std::uint32_t crc = zt::CalcCrc32Pieces(0xFFFFFFFFu, upload.data(), n);
    upload[n] = std::uint8_t(crc >> 24);
    upload[n + 1] = std::uint8_t(crc >> 16);
    upload[n + 2] = std::uint8_t(crc >> 8);
    upload[n + 3] = std::uint8_t(crc);
}

const ModelInfo& Model(const char* name)
{
    const ModelInfo* m = FindModel(name);
    EXPECT_NE(m, nullptr) << name;
    return *m;
}

std::vector<std::string> Checks(const LoaderVerdict& v)
{
    std::vector<std::string> names;
    for (const auto& s : v.steps)
        names.push_back(s.check);
    return names;
}

// The clear image of an encrypted loader (header and trailer removed).
Bytes Decrypt(const Bytes& upload)
{
    Bytes clear(upload.size() - 20);
    EXPECT_EQ(zt::CbcDecryptCs2(zt::LoaderCipherKey, 128, zt::LoaderCipherIV, upload.data() + 16, clear.data(),
                                clear.size()),
              0);
    return clear;
}

// Header + encryption of clear with the given key + trailer.
Bytes Encrypt(const Bytes& clear, const std::uint8_t key[16])
{
    Bytes upload(zt::LoaderHeader, zt::LoaderHeader + 16);
    Bytes cipher = clear;
    zt::TCbcContext ctx;
    EXPECT_EQ(zt::CbcInitEncrypt(key, 128, zt::LoaderCipherIV, ctx), 0);
    EXPECT_EQ(zt::CbcEncrypt(cipher.data(), cipher.data(), cipher.size(), ctx), 0);
    upload.insert(upload.end(), cipher.begin(), cipher.end());
    upload.resize(upload.size() + 4);
    Seal(upload);
    return upload;
}

} // namespace

TEST(LoaderCheck, AcceptsWhatGetLoaderPreparesForEveryTableModel)
{
    struct Case {
        const char* box;      // simulator model
        const char* toolName; // what the tool recognises
        std::vector<std::string> checks;
    } cases[] = {
        {"QX110", "QX110", {"size", "trailer"}},
        {"QX1400", "QX14xx", {"size", "trailer"}},
        {"QX1420", "QX14xx", {"size", "trailer"}},
        {"KALTRO 91", "KALTRO 91", {"size", "trailer"}},
        {"QX210", "QX210", {"size", "trailer"}},
        {"QX220", "QX220", {"size", "trailer", "elf"}},
        {"QX230", "QX230", {"size", "trailer", "elf", "dca", "dca-tags", "dca-xor", "dca-recover", "dca-address"}},
        {"QX310",
         "QX310",
         {"size", "trailer", "header", "decrypt", "elf", "dca", "dca-tags", "dca-xor", "dca-recover", "dca-address"}},
        {"QX320",
         "QX320",
         {"size", "trailer", "header", "decrypt", "elf", "dca", "dca-tags", "dca-xor", "dca-recover", "dca-address"}},
        {"QX110+", "QX110+", {"size", "trailer", "elf", "dca", "dca-tags", "dca-xor", "dca-recover", "dca-address"}},
        {"QX150PVR",
         "QX150PVR",
         {"size", "trailer", "elf", "dca", "dca-tags", "dca-xor", "dca-recover", "dca-address"}},
    };
    for (const Case& c : cases) {
        for (bool recover : {false, true}) {
            const Bytes upload = Prepare(QString::fromLatin1(c.toolName), QStringLiteral("10.1.2.33"), recover);
            const ModelInfo& m = Model(c.box);
            EXPECT_EQ(upload.size(), m.uploadSize()) << c.box;
            const LoaderVerdict v = CheckLoader(m, upload);
            EXPECT_TRUE(v.accepted) << c.box << ": " << v.reason << " " << v.detail;
            EXPECT_EQ(Checks(v), c.checks) << c.box;
            if (m.dca) {
                ASSERT_TRUE(v.hasConfig) << c.box;
                EXPECT_EQ(Bytes(v.ip, v.ip + 4), (Bytes{10, 1, 2, 33})) << c.box;
                EXPECT_EQ(v.recover, recover) << c.box;
            } else
                EXPECT_FALSE(v.hasConfig) << c.box;
        }
    }
}

TEST(LoaderCheck, RefusesABrokenTrailerOrAChangedByte)
{
    for (const char* model : {"QX110", "QX220", "QX230", "QX310"}) {
        const ModelInfo& m = Model(model);
        Bytes trailer = Prepare(QString::fromLatin1(model));
        trailer.back() ^= 0x01;
        LoaderVerdict v = CheckLoader(m, trailer);
        EXPECT_FALSE(v.accepted) << model;
        EXPECT_EQ(v.reason, "trailer") << model;

        Bytes body = Prepare(QString::fromLatin1(model));
        body[body.size() / 2] ^= 0x80;
        v = CheckLoader(m, body);
        EXPECT_FALSE(v.accepted) << model;
        EXPECT_EQ(v.reason, "trailer") << model;
    }
}

TEST(LoaderCheck, RefusesAWrongSize)
{
    const ModelInfo& qx230 = Model("QX230");
    Bytes upload = Prepare(QStringLiteral("QX230"));
    Bytes longer = upload;
    longer.insert(longer.end() - 4, 0x00);
    Seal(longer);
    Bytes shorter(upload.begin() + 1, upload.end());
    Seal(shorter);
    for (const Bytes* b : {&longer, &shorter}) {
        const LoaderVerdict v = CheckLoader(qx230, *b);
        EXPECT_FALSE(v.accepted);
        EXPECT_EQ(v.reason, "size");
        EXPECT_EQ(Checks(v), std::vector<std::string>{"size"}) << "nothing checked after the size";
    }
    // Another model's loader does not fit either.
    EXPECT_EQ(CheckLoader(Model("QX110+"), upload).reason, "size");
    EXPECT_EQ(CheckLoader(Model("QX110"), Prepare(QStringLiteral("QX210"))).reason, "size");
}

TEST(LoaderCheck, RefusesAWrongConfigurationXorInClearAndEncryptedLoaders)
{
    Bytes upload = Prepare(QStringLiteral("QX230"));
    const LoaderVerdict good = CheckLoader(Model("QX230"), upload);
    ASSERT_TRUE(good.accepted);
    upload[good.configOffset + 15] ^= 0x01;
    Seal(upload);
    LoaderVerdict v = CheckLoader(Model("QX230"), upload);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, "dca-xor");

    // The same damage under the encryption of QX310.
    const Bytes qx310 = Prepare(QStringLiteral("QX310"));
    const LoaderVerdict good310 = CheckLoader(Model("QX310"), qx310);
    ASSERT_TRUE(good310.accepted);
    Bytes clear = Decrypt(qx310);
    clear[good310.configOffset + 15] ^= 0x10;
    v = CheckLoader(Model("QX310"), Encrypt(clear, zt::LoaderCipherKey));
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, "dca-xor");
    // Undamaged and encrypted again with the right key it passes.
    clear[good310.configOffset + 15] ^= 0x10;
    EXPECT_TRUE(CheckLoader(Model("QX310"), Encrypt(clear, zt::LoaderCipherKey)).accepted);
}

TEST(LoaderCheck, RefusesALoaderEncryptedWithAnotherKey)
{
    for (const char* model : {"QX310", "QX320"}) {
        const Bytes clear = Decrypt(Prepare(QString::fromLatin1(model)));
        std::uint8_t otherKey[16];
        for (int i = 0; i < 16; ++i)
            otherKey[i] = std::uint8_t(zt::LoaderCipherKey[i] ^ (i == 7 ? 0x01 : 0x00));
        const LoaderVerdict v = CheckLoader(Model(model), Encrypt(clear, otherKey));
        EXPECT_FALSE(v.accepted) << model;
        EXPECT_EQ(v.reason, "elf") << model << ": the garbled image is no ELF";
    }
}

TEST(LoaderCheck, RefusesAWrongHeaderElfFormOrMissingConfiguration)
{
    Bytes header = Prepare(QStringLiteral("QX320"));
    header[3] ^= 0xFF;
    Seal(header);
    EXPECT_EQ(CheckLoader(Model("QX320"), header).reason, "header");

    Bytes order = Prepare(QStringLiteral("QX230"));
    order[5] = 2; // big-endian where the MIPS boxes run little-endian
    Seal(order);
    EXPECT_EQ(CheckLoader(Model("QX230"), order).reason, "elf");

    Bytes machine = Prepare(QStringLiteral("QX220"));
    machine[19] = 8; // MIPS in a PowerPC box
    Seal(machine);
    EXPECT_EQ(CheckLoader(Model("QX220"), machine).reason, "elf");

    // Loader D as carried, without a configuration block written into it.
    const zt::EmbeddedImage d = zt::GetEmbeddedImage(zt::LoaderImage::D);
    Bytes raw(d.data, d.data + d.size);
    raw.resize(raw.size() + 4);
    Seal(raw);
    const LoaderVerdict v = CheckLoader(Model("QX230"), raw);
    EXPECT_EQ(v.reason, "dca");
    EXPECT_NE(v.detail.find("not configured"), std::string::npos) << v.detail;

    // Tags damaged in front of the marker's remaining text.
    Bytes tags = Prepare(QStringLiteral("QX110+"));
    const LoaderVerdict good = CheckLoader(Model("QX110+"), tags);
    ASSERT_TRUE(good.accepted);
    tags[good.configOffset + 3] = 0x21;
    Seal(tags);
    EXPECT_EQ(CheckLoader(Model("QX110+"), tags).reason, "dca-tags");
}

TEST(LoaderCheck, RefusesAnAddressNoBoxCanTake)
{
    for (const char* ip : {"0.1.2.3", "127.0.0.5", "224.0.0.1", "255.255.255.255"}) {
        const LoaderVerdict v = CheckLoader(Model("QX230"), Prepare(QStringLiteral("QX230"), QString::fromLatin1(ip)));
        EXPECT_FALSE(v.accepted) << ip;
        EXPECT_EQ(v.reason, "dca-address") << ip;
    }
    EXPECT_TRUE(CheckLoader(Model("QX230"), Prepare(QStringLiteral("QX230"), QStringLiteral("10.0.0.255"))).accepted);
}

TEST(LoaderCheck, BoxesWithoutALoaderOfTheToolRefuseEveryUpload)
{
    // The tool has no table row for these banners and sends only a trailer.
    for (const char* model : {"QX110PVR", "QX160"}) {
        const Bytes upload = Prepare(QString::fromLatin1(model));
        EXPECT_EQ(upload.size(), 4u) << model;
        const LoaderVerdict v = CheckLoader(Model(model), upload);
        EXPECT_FALSE(v.accepted) << model;
        EXPECT_EQ(v.reason, "size") << model;
    }
}

// ---------------------------------------------------------------------------
// A box with the maker's boot code (--loaders DIR): the upload must be the
// folder's loader, under the folder's constants.

namespace {

Bytes PrepareWith(const zt::LoaderSet& set, const QString& model)
{
    auto info = std::make_unique<zt::TBoxInfo>();
    zt::ClearBoxInfo(*info);
    QString open, save;
    zt::GetLoader(set, *info, model, QStringLiteral("192.168.0.20"), false, open, save);
    return Bytes(info->QX_LOADER, info->QX_LOADER + info->QX_LOADERSIZE + 4);
}

LoaderReference Reference(const QString& dir, const char* model)
{
    LoaderReference r;
    std::string error;
    EXPECT_TRUE(LoadLoaderReference(dir.toStdString(), Model(model), &r, &error)) << error;
    return r;
}

} // namespace

TEST(LoaderCheckReference, TheFoldersLoaderIsAcceptedAndAnyOtherRefused)
{
    QTemporaryDir root;
    const zt::test::MadeUpLoaders made = zt::test::MadeUpLoaders::Write(root.filePath("loaders"));
    const auto set = zt::LoaderSet::Read(zt::LoaderFolders::Only(made.dir));
    for (const char* model : {"QX110", "QX210", "QX220", "QX230", "QX310", "QX320", "QX110+", "QX150PVR"}) {
        SCOPED_TRACE(model);
        const LoaderReference ref = Reference(made.dir, model);
        ASSERT_TRUE(ref.hasConstants);
        ASSERT_FALSE(ref.imageFile.empty());
        const Bytes upload = PrepareWith(*set, QString::fromLatin1(model));
        const LoaderVerdict v = CheckLoader(Model(model), upload, ref);
        EXPECT_TRUE(v.accepted) << v.reason << ": " << v.detail;
        EXPECT_EQ(Checks(v).back(), "image");
        // The build's loader is not the one this box wants.
        const LoaderVerdict built = CheckLoader(Model(model), Prepare(QString::fromLatin1(model)), ref);
        EXPECT_FALSE(built.accepted);
        const bool encrypted = Model(model).encrypted;
        EXPECT_EQ(built.reason, encrypted ? "header" : "image") << built.detail;
    }
    // One byte of the image changed, outside the configuration block.
    const LoaderReference ref = Reference(made.dir, "QX230");
    Bytes upload = PrepareWith(*set, QStringLiteral("QX230"));
    upload[1000] ^= 0x01;
    Seal(upload);
    const LoaderVerdict v = CheckLoader(Model("QX230"), upload, ref);
    EXPECT_EQ(v.reason, "image");
    EXPECT_EQ(v.detail, "differs from " + ref.imageFile + " at offset 1000");
}

TEST(LoaderCheckReference, TheFoldersKeyAndHeaderAreTheOnesChecked)
{
    QTemporaryDir root;
    const zt::test::MadeUpLoaders made = zt::test::MadeUpLoaders::Write(root.filePath("loaders"));
    const auto set = zt::LoaderSet::Read(zt::LoaderFolders::Only(made.dir));
    const Bytes upload = PrepareWith(*set, QStringLiteral("QX310"));
    LoaderReference ref = Reference(made.dir, "QX310");
    ASSERT_TRUE(CheckLoader(Model("QX310"), upload, ref).accepted);
    LoaderReference otherHeader = ref;
    otherHeader.header[3] ^= 0x10;
    EXPECT_EQ(CheckLoader(Model("QX310"), upload, otherHeader).reason, "header");
    LoaderReference otherKey = ref;
    otherKey.cipherKey[0] ^= 0x01;
    const LoaderVerdict v = CheckLoader(Model("QX310"), upload, otherKey);
    EXPECT_FALSE(v.accepted);
    EXPECT_NE(v.reason, "header") << "the key is wrong, not the header";
}

TEST(LoaderCheckReference, AFolderThatCannotServeIsAnError)
{
    QTemporaryDir root;
    const zt::test::MadeUpLoaders made = zt::test::MadeUpLoaders::Write(root.filePath("loaders"));
    made.writeFile("constants", "cipher-key = " + made.key.toHex() + "\n");
    LoaderReference r;
    std::string error;
    EXPECT_FALSE(LoadLoaderReference(made.dir.toStdString(), Model("QX110"), &r, &error));
    EXPECT_EQ(error, "--loaders: " + made.dir.toStdString() + "/constants: cipher-iv is missing");
    EXPECT_FALSE(LoadLoaderReference(root.filePath("none").toStdString(), Model("QX110"), &r, &error));
    EXPECT_EQ(error, "--loaders: " + root.filePath("none").toStdString() + " is not a folder");
    // No loader file for the model: only the constants, no comparison.
    QFile::remove(made.dir + "/loader-a.bin");
    made.writeFile("constants", "cipher-key = " + made.key.toHex() + "\ncipher-iv = " + made.iv.toHex() +
                                    "\nloader-header = " + made.header.toHex() + "\n");
    ASSERT_TRUE(LoadLoaderReference(made.dir.toStdString(), Model("QX110"), &r, &error)) << error;
    EXPECT_TRUE(r.imageFile.empty());
    EXPECT_TRUE(CheckLoader(Model("QX110"), Prepare(QStringLiteral("QX110")), r).accepted);
}
