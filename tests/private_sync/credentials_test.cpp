// The protected credential store: the file's form and mode, strict base64,
// the checks of saving and loading, and protection bound to the user's key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "private_sync/credentials.h"
#include "tests/private_sync/sync_fixtures.h"

namespace fs = std::filesystem;

namespace dl::private_sync {
namespace {

using sync_test::failure_of;

// Saves a device registration to a file, loads it back, and checks what is written, what is
// refused and with which message. The fixture gives every test its own scratch folder and
// protection key, and the key must be in place before anything is saved or loaded. Most failure
// tests save a valid file first, change one thing about it, the key or the key file, and expect
// loading to fail with a given error kind. The last tests need no fixture and check the strict
// base64 decoder and the build's settings directly.
const Json REGISTRATION = Json::object({{"deviceId", "device-1"},
                                        {"bindingCode", "DL-1234-5678"},
                                        {"uploadToken", "canary-token-7f3a9c"},
                                        {"registeredAt", "2026-03-01T10:00:00Z"}});

// Keeps the credentials file in a data subfolder that the fixture itself does not create, so a
// first save starts without it.
class CredentialsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "data" / CREDENTIALS_FILE_NAME; }
  std::string file_text() const { return test::read_text(file()); }
  void write_file(const Json& value) { test::write_text(file(), indented_json(value) + "\n"); }
  // A valid credentials file's members, to be changed by a test.
  Json saved_members() {
    // The file comes from the real save, so its token is sealed under the key that key_ put in
    // place and loads as long as that key stays.
    save_credentials(file(), REGISTRATION, "https://sync.example.test");
    return parse_json(file_text());
  }

  test::ScratchDir dir_;
  // Must stay declared after dir_: members are initialised in order of declaration and this one
  // needs the folder's path. Destruction runs the other way, so the key scope ends before its
  // folder goes.
  sync_test::ProtectionKeyScope key_{dir_ / "local-app-data"};
};

TEST_F(CredentialsTest, SaveWritesTheFileInOrderWithTheTokenProtectedAndOwnerOnlyMode) {
  // The three trailing slashes are there to be removed; the address is expected without them
  // below.
  const Json written = save_credentials(file(), REGISTRATION, "https://sync.example.test///");
  const Json on_disk = parse_json(file_text());
  // The names are compared as a list, so their order in the file counts, not just their presence.
  EXPECT_EQ(test::member_names(on_disk),
            (std::vector<std::string>{"schemaVersion", "deviceId", "bindingCode",
                                      "protectedUploadToken", "apiBaseUrl", "createdAt"}));
  EXPECT_EQ(canonical_json(on_disk), canonical_json(written));
  EXPECT_EQ(on_disk.get("schemaVersion"), Json(1));
  EXPECT_EQ(on_disk.get("deviceId"), Json("device-1"));
  EXPECT_EQ(on_disk.get("apiBaseUrl"), Json("https://sync.example.test"));
  // Members of the registration are not copied wholesale: registeredAt is dropped, and the file
  // has its own createdAt.
  EXPECT_FALSE(on_disk.contains("registeredAt"));
  // Indented by two spaces, one final line feed, and no trace of the plain token.
  EXPECT_EQ(file_text(), indented_json(on_disk) + "\n");
  EXPECT_EQ(file_text().find("canary-token-7f3a9c"), std::string::npos);
  const std::string& sealed = on_disk.get("protectedUploadToken").as_string();
  // Decoding and encoding again must give the same text, which shows that the stored token is in
  // padded standard form without line breaks.
  EXPECT_EQ(base64_encode(base64_decode_strict(sealed)), sealed);

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  const auto loaded = load_credentials(file());
  ASSERT_TRUE(loaded);
  // Loading puts the plain token in a field of its own. The members stay as they are on disk, with
  // the token still sealed, as the last comparison shows.
  EXPECT_EQ(loaded->upload_token, "canary-token-7f3a9c");
  EXPECT_EQ(loaded->device_id(), "device-1");
  EXPECT_EQ(loaded->binding_code(), "DL-1234-5678");
  EXPECT_EQ(loaded->api_base_url(), "https://sync.example.test");
  EXPECT_EQ(canonical_json(loaded->members), canonical_json(on_disk));
}

TEST_F(CredentialsTest,
       SaveNeverWritesThroughALeftoverTemporaryAndKeepsOwnerOnlyModeUnderAWideUmask) {
  // A file under the old fixed temporary name, open to everyone: the secret
  // must not go into it.
  test::write_text(file().string() + ".tmp", "left by a crash");
  fs::permissions(file().string() + ".tmp", fs::perms::all);
  // With no umask in force, a file created with a wider mode than 0600 would keep it and be caught
  // below.
  const mode_t old_mask = ::umask(0);
  save_credentials(file(), REGISTRATION);
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The leftover keeps its text, so the save neither reused nor removed it.
  EXPECT_EQ(test::read_text(file().string() + ".tmp"), "left by a crash");
  // No address was passed to this save, so the default one is stored.
  EXPECT_EQ(parse_json(file_text()).get("apiBaseUrl"), Json(DEFAULT_API_BASE_URL));
}

TEST_F(CredentialsTest, IncompleteRegistrationsWriteNothingAndKeepAnEarlierFile) {
  // In turn: an empty member, a missing one, a number, a null, and an array that merely lists the
  // right names. A check for presence alone would let some of these through.
  const Json incomplete[] = {
      parse_json(R"({"deviceId": "d", "bindingCode": "", "uploadToken": "t"})"),
      parse_json(R"({"deviceId": "d", "bindingCode": "b"})"),
      parse_json(R"({"deviceId": 7, "bindingCode": "b", "uploadToken": "t"})"),
      parse_json(R"({"deviceId": "d", "bindingCode": "b", "uploadToken": null})"),
      parse_json(R"(["deviceId", "bindingCode", "uploadToken"])"),
  };
  for (const Json& registration : incomplete) {
    EXPECT_EQ(failure_of([&] { save_credentials(dir_ / "fresh.json", registration); }),
              "ValueError: Device registration is incomplete")
        << canonical_json(registration);
  }
  EXPECT_FALSE(fs::exists(dir_ / "fresh.json"));

  save_credentials(file(), REGISTRATION);
  const std::string before = file_text();
  EXPECT_NE(failure_of([&] { save_credentials(file(), incomplete[0]); }), "no failure");
  // The whole text is compared, so a file emptied or half replaced before the registration was
  // checked would show as well.
  EXPECT_EQ(file_text(), before);
}

TEST_F(CredentialsTest, MissingFileMeansNotRegistered) {
  // A missing file is an ordinary state and gives an empty result, not a failure. The same holds
  // when its folder is missing.
  EXPECT_FALSE(load_credentials(file()));
  EXPECT_FALSE(load_credentials(dir_ / "no-such-folder" / CREDENTIALS_FILE_NAME));
  // A folder where the file should be is not a credentials file either.
  fs::create_directories(file());
  EXPECT_FALSE(load_credentials(file()));
}

TEST_F(CredentialsTest, FilesOfTheFailureTableFailWithTheirMessages) {
  const Json good = saved_members();
  struct Case {
    const char* what;
    // Takes the members by value, so every case starts from the same valid file and differs from
    // it in one respect.
    std::function<Json(Json)> change;
    std::string expected;  // empty: any ValueError
  };
  // The messages separate two stages: a wrong schema version or a value that is no object is
  // "invalid", while a required member that is missing, empty or of the wrong type is
  // "incomplete".
  const std::vector<Case> cases = {
      {"schema 2",
       [](Json m) {
         m.set("schemaVersion", 2);
         return m;
       },
       "ValueError: Recorder private-sync credentials are invalid"},
      {"schema as text",
       [](Json m) {
         m.set("schemaVersion", "1");
         return m;
       },
       "ValueError: Recorder private-sync credentials are invalid"},
      {"schema true",
       [](Json m) {
         // In a loose comparison true equals 1, so this case holds the check to the JSON type as
         // well as the value.
         m.set("schemaVersion", true);
         return m;
       },
       "ValueError: Recorder private-sync credentials are invalid"},
      {"no schema",
       [](Json m) {
         m.erase("schemaVersion");
         return m;
       },
       "ValueError: Recorder private-sync credentials are invalid"},
      {"not an object", [](Json) { return Json(JsonArray{Json(1)}); },
       "ValueError: Recorder private-sync credentials are invalid"},
      {"empty apiBaseUrl",
       [](Json m) {
         m.set("apiBaseUrl", "");
         return m;
       },
       "ValueError: Recorder private-sync credentials are incomplete"},
      {"no deviceId",
       [](Json m) {
         m.erase("deviceId");
         return m;
       },
       "ValueError: Recorder private-sync credentials are incomplete"},
      {"bindingCode a number",
       [](Json m) {
         m.set("bindingCode", 5);
         return m;
       },
       "ValueError: Recorder private-sync credentials are incomplete"},
      {"token null",
       [](Json m) {
         m.set("protectedUploadToken", nullptr);
         return m;
       },
       "ValueError: Recorder private-sync credentials are incomplete"},
      {"token split over two lines",
       [](Json m) {
         std::string token = m.get("protectedUploadToken").as_string();
         // Many base64 decoders skip line breaks. This one must refuse them, although the token
         // would otherwise decode to the right bytes.
         token.insert(token.size() / 2, "\n");
         m.set("protectedUploadToken", token);
         return m;
       },
       "ValueError: Non-base64 digit found"},
      {"token without its padding",
       [](Json m) {
         std::string token = m.get("protectedUploadToken").as_string();
         while (token.back() == '=') token.pop_back();
         // A token that had no padding is still complete at this point, so one data character is
         // dropped to break it too. For example, QUJDQUI= becomes QUJDQUI, and QUJD becomes QUJ.
         if (token.size() % 4 == 0) token.pop_back();
         m.set("protectedUploadToken", token);
         return m;
       },
       ""},
  };
  for (const Case& c : cases) {
    write_file(c.change(good));
    const std::string failure = failure_of([&] { load_credentials(file()); });
    if (c.expected.empty()) {
      EXPECT_TRUE(failure.starts_with("ValueError: ")) << c.what << ": " << failure;
    } else {
      EXPECT_EQ(failure, c.expected) << c.what;
    }
  }
}

TEST_F(CredentialsTest, ExtraMembersAreKeptAndCreatedAtIsNotRequired) {
  Json members = saved_members();
  members.erase("createdAt");
  // A member this code does not know must survive loading unchanged.
  members.set("futureMember", Json::object({{"a", 1}}));
  write_file(members);
  const auto loaded = load_credentials(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->members.get("futureMember"), Json::object({{"a", 1}}));
  EXPECT_FALSE(loaded->members.contains("createdAt"));
  // The plain token must not turn up among the members, where writing them out again would expose
  // it.
  EXPECT_FALSE(loaded->members.contains("uploadToken"));
  EXPECT_EQ(loaded->upload_token, "canary-token-7f3a9c");
}

TEST_F(CredentialsTest, FilesThatAreNotUtf8JsonFailWithTheReadersText) {
  // Called for its effect alone: it leaves a valid file in place, which the loop then overwrites
  // with broken bytes.
  saved_members();
  // The cases are JSON that breaks off, an empty file, and the byte 0xff, which cannot occur in
  // UTF-8. The last must fail as a decoding error, not as a JSON one.
  const std::pair<std::string, std::string> broken[] = {
      {"{\"schemaVersion\": 1,", "JSONDecodeError"},
      {"", "JSONDecodeError"},
      {std::string("{\"deviceId\": \"\xff\"}"), "UnicodeDecodeError"},
  };
  for (const auto& [bytes, kind] : broken) {
    test::write_text(file(), bytes);
    const std::string failure = failure_of([&] { load_credentials(file()); });
    EXPECT_TRUE(failure.starts_with(kind + ": ")) << failure;
  }
}

TEST_F(CredentialsTest, DamagedOrOtherUsersProtectedBytesFailToLoad) {
  Json members = saved_members();
  std::string sealed = base64_decode_strict(members.get("protectedUploadToken").as_string());
  // Flips one bit in the middle of the sealed bytes. Their length stays and the text is encoded
  // afresh, so base64 decoding succeeds and the failure comes from unprotecting, hence OSError and
  // not ValueError.
  sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 0x01);
  Json damaged = members;
  damaged.set("protectedUploadToken", base64_encode(sealed));
  write_file(damaged);
  EXPECT_TRUE(failure_of([&] { load_credentials(file()); }).starts_with("OSError: "));

  // Another user's file: protected under another key.
  write_file(members);
  // Shows that the restored file loads under its own key, so the failure that follows can be due
  // only to the change of key.
  ASSERT_TRUE(load_credentials(file()));
  // Replaces the fixture's key until the end of this test.
  sync_test::ProtectionKeyScope other_user(dir_ / "other-user");
  EXPECT_TRUE(failure_of([&] { load_credentials(file()); }).starts_with("OSError: "));
}

TEST_F(CredentialsTest, AKeyFileOthersCanReadIsRefusedAndNothingIsWritten) {
  saved_members();
  // Adds read permission for group and others to the key file and keeps the owner's bits. The save
  // before it makes sure that a key is already in use.
  fs::permissions(key_.key_file(), fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  EXPECT_TRUE(failure_of([&] { load_credentials(file()); }).starts_with("PermissionError: "));
  EXPECT_TRUE(failure_of([&] {
                save_credentials(dir_ / "second.json", REGISTRATION);
              }).starts_with("PermissionError: "));
  // The refusal must come before any output, so neither the file nor a temporary beside it may
  // exist.
  EXPECT_FALSE(fs::exists(dir_ / "second.json"));
  EXPECT_FALSE(fs::exists(dir_ / "second.json.tmp"));
}

TEST_F(CredentialsTest, UnprotectedBytesThatAreNotUtf8OrOfAnotherEntropyFail) {
  // In UTF-8, 0xc3 announces a continuation byte, which 0x28 is not. The bytes are sealed with the
  // right entropy, so unprotecting works and the text decoding is what fails.
  const std::string sealed = platform::protect_data("\xc3\x28", std::string(DPAPI_ENTROPY));
  EXPECT_TRUE(failure_of([&] {
                unprotect_secret(base64_encode(sealed));
              }).starts_with("UnicodeDecodeError: "));
  EXPECT_EQ(unprotect_secret(protect_secret("Grüße")), "Grüße");
  // Protected with another entropy: the build setting binds files to a build.
  const std::string other = platform::protect_data("token", "another entropy");
  EXPECT_TRUE(failure_of([&] { unprotect_secret(base64_encode(other)); }).starts_with("OSError: "));
}

TEST(StrictBase64, AcceptsOnlyThePaddedStandardAlphabet) {
  EXPECT_EQ(base64_decode_strict(""), "");
  EXPECT_EQ(base64_decode_strict("QQ=="), "A");
  EXPECT_EQ(base64_decode_strict("QUI="), "AB");
  EXPECT_EQ(base64_decode_strict("QUJD"), "ABC");
  // Covers the two characters in which the URL-safe alphabet differs: + is 62 and / is 63, so the
  // bits 111110 111111 111110 111111 regroup to fb ff bf.
  EXPECT_EQ(base64_decode_strict("+/+/"), "\xfb\xff\xbf");
  // Characters outside the alphabet, a pad in the middle and a pad too many share one message,
  // while too few pads give another. Five data characters leave one over after a group of four; it
  // carries 6 bits, less than a byte, so no padding could complete it.
  const std::pair<const char*, const char*> refused[] = {
      {"QUJD\n", "Non-base64 digit found"},
      {"QU JD", "Non-base64 digit found"},
      {"QUJD-_", "Non-base64 digit found"},
      {"Q=JD", "Non-base64 digit found"},
      {"QQ===", "Non-base64 digit found"},
      {"QQ", "Incorrect padding"},
      {"QUI", "Incorrect padding"},
      {"QQ=", "Incorrect padding"},
      {"QUJDR",
       "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
       "multiple of 4"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(failure_of([&] { base64_decode_strict(text); }),
              std::string("ValueError: ") + message)
        << text;
  }
  // Lengths 0 to 4 cover each remainder modulo 3, and so all three padding forms. The last string
  // gives its length explicitly, because it begins with a zero byte that would otherwise end it.
  for (const std::string& bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
        std::string("\x00\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
  }
}

TEST(CredentialSettings, EntropyAndDefaultAddressAreTheBuildsSettings) {
  // The default build keeps the 34 bytes that earlier credentials files were protected with.
  EXPECT_EQ(DPAPI_ENTROPY, "Harbor lantern cipher mix seven 42");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(std::string(DEFAULT_API_BASE_URL).rfind("https://", 0), 0u);
  EXPECT_EQ(without_trailing_slashes("https://a.test///"), "https://a.test");
  // Text made of slashes alone is used up entirely and gives an empty string.
  EXPECT_EQ(without_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace dl::private_sync
