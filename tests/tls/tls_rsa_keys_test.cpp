// Servers' RSA keys: PEM files read or refused by name, and the pre-master
// secret a ClientKeyExchange carries opened by the key it was sealed to.
#include "tls/tls_rsa_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "test_util.h"

namespace {

// The EncryptedPreMasterSecret a client makes for the key in pem.
std::vector<uint8_t> sealed_to(const std::string &pem_path, const std::vector<uint8_t> &premaster) {
    FILE *file = fopen(pem_path.c_str(), "r");
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    size_t len = 0;
    EVP_PKEY_encrypt(context, nullptr, &len, premaster.data(), premaster.size());
    std::vector<uint8_t> out(len);
    EVP_PKEY_encrypt(context, out.data(), &len, premaster.data(), premaster.size());
    out.resize(len);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return out;
}

TEST(tls_rsa_keys, the_key_it_was_sealed_to_opens_a_premaster_secret) {
    std::vector<uint8_t> premaster(tls_rsa_premaster_bytes);
    for (size_t i = 0; i < premaster.size(); ++i) premaster[i] = uint8_t(i * 7 + 3);
    const std::string server = test_data("tls/rsa-server.key"), other = test_data("tls/rsa-other.key");
    const std::vector<uint8_t> sealed = sealed_to(server, premaster);
    tls_rsa_keys keys;
    std::string error;
    ASSERT_TRUE(keys.add_file(other, &error)) << error;
    std::vector<uint8_t> opened;
    EXPECT_FALSE(keys.decrypt_premaster(byte_view{sealed.data(), sealed.size()}, &opened));
    ASSERT_TRUE(keys.add_file(server, &error)) << error;
    EXPECT_EQ(keys.size(), 2u);
    ASSERT_TRUE(keys.decrypt_premaster(byte_view{sealed.data(), sealed.size()}, &opened));
    EXPECT_EQ(opened, premaster);
    // Cut short, or a secret of another length: nothing.
    EXPECT_FALSE(keys.decrypt_premaster(byte_view{sealed.data(), sealed.size() - 1}, &opened));
    const std::vector<uint8_t> short_secret = sealed_to(server, std::vector<uint8_t>(20, 1));
    EXPECT_FALSE(keys.decrypt_premaster(byte_view{short_secret.data(), short_secret.size()}, &opened));
}

TEST(tls_rsa_keys, files_without_an_rsa_private_key_are_refused_by_name) {
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("text.pem"), "CLIENT_RANDOM 00 11\n"));
    ASSERT_TRUE(write_file(dir.file("cut.pem"), read_file(test_data("tls/rsa-server.key")).substr(0, 300)));
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("absent.pem"), "No such file or directory"},
        {dir.file("text.pem"), "no PEM private key"},
        {dir.file("cut.pem"), "no PEM private key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        tls_rsa_keys keys;
        std::string error;
        EXPECT_FALSE(keys.add_file(c.path, &error));
        EXPECT_EQ(error.rfind(c.path + ": " + c.reason, 0), 0u) << error;
        EXPECT_EQ(keys.size(), 0u);
    }
}

}  // namespace
