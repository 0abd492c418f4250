// Folder-backed storages of the virtual device, through the library's public API: what one
// device writes lands in the local folder (files, folders, renames, deletes; properties and
// references in the state file beside it), and the next device made from the same folder
// (a new process in real use) sees it all again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

namespace v = tarvo::vusb;

namespace {

std::string slurp(std::string const &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(std::string const &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every path below dir, sorted, as "d name" or "f name size".
std::string listing(std::string const &dir) {
  std::string out;
  std::string const cmd = "cd '" + dir + "' && find . -mindepth 1 -printf '%y %P %s\\n' | sort";
  FILE *p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    std::string line = buf;
    if (line[0] == 'd') line = line.substr(0, line.rfind(' ')) + "\n";
    out += line;
  }
  if (p != nullptr) pclose(p);
  return out;
}

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-persist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    folder_ = base_ + "/player";
    v::reset();
    TARVO_Init();
  }
  void TearDown() override {
    close();
    v::reset();
    ASSERT_EQ(system(("rm -rf '" + base_ + "'").c_str()), 0);
  }

  // A device whose first storage lives in the folder, with the given scenario objects (used
  // only while the folder has no state yet); opened through the library.
  TARVO_mtpdevice_t *open(std::vector<v::NewObject> objects = {}) {
    close();
    v::reset();
    v::MtpConfig cfg;
    v::Storage s;
    s.description = "Internal";
    s.capacity = 64ull << 20;
    s.folder = folder_;
    cfg.storages.push_back(s);
    cfg.objects = std::move(objects);
    dev_ = &v::plug_mtp(1, cfg);
    device_ = TARVO_Get_First_Device();
    EXPECT_NE(device_, nullptr);
    return device_;
  }
  void close() {
    if (device_ != nullptr) TARVO_Release_Device(device_);
    device_ = nullptr;
  }

  std::vector<v::NewObject> seed() {
    std::vector<v::NewObject> o(4);
    o[0].handle = 10;
    o[0].format = v::fmt::ASSOCIATION;
    o[0].name = "Music";
    o[1].handle = 11;
    o[1].parent = 10;
    o[1].format = v::fmt::MP3;
    o[1].name = "song.mp3";
    o[1].content = v::Content::inline_text("song bytes");
    o[1].props = {{v::prop::NAME, v::Value::string("Song")},
                  {v::prop::ARTIST, v::Value::string("Band")},
                  {v::prop::TRACK, v::Value::integer(v::dt::UINT16, 4)}};
    o[2].handle = 12;
    o[2].format = v::fmt::PLAYLIST;
    o[2].name = "Mix.pla";
    o[2].references = {11};
    o[3].handle = 13;
    o[3].format = v::fmt::UNDEFINED;
    o[3].name = "big.bin";
    o[3].content = v::Content::synthetic(5, 3u << 20);
    return o;
  }

  std::string base_, folder_;
  v::MtpDevice *dev_ = nullptr;
  TARVO_mtpdevice_t *device_ = nullptr;
};

TEST_F(PersistTest, TheScenarioSeedsAnEmptyFolderOnceAndTheFolderHoldsTheStorageAfter) {
  ASSERT_NE(open(seed()), nullptr);
  EXPECT_EQ(listing(folder_), "d Music\nf Mix.pla 0\nf Music/song.mp3 10\nf big.bin 3145728\n");
  EXPECT_EQ(slurp(folder_ + "/Music/song.mp3"), "song bytes");
  EXPECT_TRUE(exists(folder_ + ".vusb-state.json"));

  // A second device from the same folder: the scenario's objects give way to the folder's,
  // with the same handles, metadata, references and (synthetic) content.
  std::vector<v::NewObject> other(1);
  other[0].name = "ignored.txt";
  other[0].content = v::Content::inline_text("x");
  ASSERT_NE(open(other), nullptr);
  EXPECT_EQ(dev_->find("ignored.txt"), nullptr);
  TARVO_track_t *t = TARVO_Get_Trackmetadata(device_, 11);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->title, "Song");
  EXPECT_STREQ(t->artist, "Band");
  EXPECT_EQ(t->tracknumber, 4);
  EXPECT_EQ(t->parent_id, 10u);
  TARVO_destroy_track_t(t);
  v::Object const *pl = dev_->object(12);
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(pl->references, std::vector<uint32_t>{11});
  EXPECT_EQ(pl->format, v::fmt::PLAYLIST);
  EXPECT_EQ(dev_->object(13)->digest(), v::digest_synthetic(5, 3u << 20));
}

TEST_F(PersistTest, WhatTheHostDoesLandsInTheFolderAndSurvives) {
  ASSERT_NE(open(seed()), nullptr);
  // Send a file into Music.
  std::string const local = base_ + "/local.txt";
  {
    std::ofstream out(local, std::ios::binary);
    out << "sent from the host";
  }
  TARVO_file_t *f = TARVO_new_file_t();
  f->filename = strdup("note.txt");
  f->filesize = 18;
  f->filetype = TARVO_FILETYPE_TEXT;
  f->parent_id = 10;
  f->storage_id = 0x00010001;
  ASSERT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), f, nullptr, nullptr), 0);
  uint32_t const note = f->item_id;
  TARVO_destroy_file_t(f);
  // A folder, a rename, a metadata change and a delete.
  char name[] = "Podcasts";
  uint32_t const podcasts = TARVO_Create_Folder(device_, name, 0, 0x00010001);
  ASSERT_NE(podcasts, 0u);
  ASSERT_EQ(TARVO_Set_Object_Filename(device_, 11, "renamed.mp3"), 0);
  TARVO_track_t *t = TARVO_Get_Trackmetadata(device_, 11);
  ASSERT_NE(t, nullptr);
  free(t->title);
  t->title = strdup("New Title");
  ASSERT_EQ(TARVO_Update_Track_Metadata(device_, t), 0);
  TARVO_destroy_track_t(t);
  ASSERT_EQ(TARVO_Delete_Object(device_, 13), 0);

  EXPECT_EQ(listing(folder_),
            "d Music\nd Podcasts\nf Mix.pla 0\nf Music/note.txt 18\nf Music/renamed.mp3 10\n");
  EXPECT_EQ(slurp(folder_ + "/Music/note.txt"), "sent from the host");

  // The next device sees it all.
  ASSERT_NE(open(), nullptr);
  TARVO_file_t *n = TARVO_Get_Filemetadata(device_, note);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->filename, "note.txt");
  EXPECT_EQ(n->parent_id, 10u);
  EXPECT_EQ(n->filetype, TARVO_FILETYPE_TEXT);
  TARVO_destroy_file_t(n);
  EXPECT_EQ(TARVO_Track_Exists(device_, podcasts), -1);
  EXPECT_EQ(TARVO_Track_Exists(device_, 13), 0);
  t = TARVO_Get_Trackmetadata(device_, 11);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->filename, "renamed.mp3");
  EXPECT_STREQ(t->title, "New Title");
  TARVO_destroy_track_t(t);
  char const *out = "/dev/null";
  EXPECT_EQ(TARVO_Get_File_To_File(device_, 11, out, nullptr, nullptr), 0);

  // Deleting a folder takes its files off the disk too.
  ASSERT_EQ(TARVO_Delete_Object(device_, 10), 0);
  EXPECT_EQ(listing(folder_), "d Podcasts\nf Mix.pla 0\n");
}

int cancel_at_half(uint64_t sent, uint64_t total, void const *) {
  return sent * 2 >= total;
}

// An edit in place changes the folder's file itself, also of an object whose content was
// synthetic, and the next device from the folder has the edited bytes.
TEST_F(PersistTest, EditsLandInTheFolderFiles) {
  ASSERT_NE(open(seed()), nullptr);
  unsigned char const tail[] = "and more";
  for (uint32_t id : {11u, 13u}) {
    ASSERT_EQ(TARVO_Begin_Edit_Object(device_, id), 0);
    ASSERT_EQ(TARVO_Truncate_Object(device_, id, 4), 0);
    ASSERT_EQ(TARVO_Send_Partial_Object(device_, id, 5, tail, 8), 0);
    ASSERT_EQ(TARVO_End_Edit_Object(device_, id), 0);
  }
  std::string want = "song";
  want += '\0';
  want += "and more";
  EXPECT_EQ(slurp(folder_ + "/Music/song.mp3"), want);
  std::vector<uint8_t> big(4);
  v::synthetic_fill(5, 0, big.data(), 4);
  std::string const big_want = std::string(big.begin(), big.end()) + '\0' + "and more";
  EXPECT_EQ(slurp(folder_ + "/big.bin"), big_want);
  EXPECT_EQ(TARVO_Get_Errorstack(device_), nullptr);
  ASSERT_NE(open(), nullptr);
  std::vector<uint8_t> const again = dev_->object(13)->read(0, 100);
  EXPECT_EQ(std::string(again.begin(), again.end()), big_want);
}

TEST_F(PersistTest, AnInterruptedSendLeavesNothingInOrBesideTheFolder) {
  ASSERT_NE(open(seed()), nullptr);
  std::string const local = base_ + "/big.local";
  {
    std::ofstream out(local, std::ios::binary);
    out << std::string(1 << 20, 'z');
  }
  TARVO_file_t *f = TARVO_new_file_t();
  f->filename = strdup("partial.bin");
  f->filesize = 1 << 20;
  f->filetype = TARVO_FILETYPE_UNKNOWN;
  f->parent_id = 10;
  f->storage_id = 0x00010001;
  EXPECT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), f, cancel_at_half, nullptr), -1);
  TARVO_destroy_file_t(f);
  TARVO_Clear_Errorstack(device_);
  EXPECT_EQ(listing(folder_), "d Music\nf Mix.pla 0\nf Music/song.mp3 10\nf big.bin 3145728\n");
  // Only the folder, its state and the local file remain in the base directory.
  EXPECT_EQ(listing(base_).find(".vusb-receiving"), std::string::npos) << listing(base_);
}

TEST_F(PersistTest, NamesThatAreNoFileNamesStayInsideTheFolder) {
  std::vector<v::NewObject> o(4);
  char const *names[] = {"../escape.txt", "a/b.txt", "dup.txt", "dup.txt"};
  for (int i = 0; i < 4; i++) {
    o[i].handle = 1 + i;
    o[i].format = v::fmt::TEXT;
    o[i].name = names[i];
    o[i].content = v::Content::inline_text(std::string(1, char('0' + i)));
  }
  ASSERT_NE(open(o), nullptr);
  EXPECT_FALSE(exists(base_ + "/escape.txt"));
  EXPECT_EQ(listing(folder_), "f .._escape.txt 1\nf a_b.txt 1\nf dup.txt 1\nf dup.txt~4 1\n");
  // The real names come back from the state file.
  ASSERT_NE(open(), nullptr);
  for (int i = 0; i < 4; i++) {
    TARVO_file_t *f = TARVO_Get_Filemetadata(device_, 1 + i);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->filename, names[i]);
    TARVO_destroy_file_t(f);
  }
}

TEST_F(PersistTest, FilesPutIntoTheFolderBecomeObjectsWithFormatsFromTheirNames) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder_ + "/Albums").c_str(), 0755), 0);
  for (char const *n : {"Albums/track.mp3", "cover.JPG", "notes.txt", "blob"}) {
    std::ofstream out(folder_ + "/" + n);
    out << n;
  }
  ASSERT_NE(open(), nullptr);
  struct {
    char const *name;
    TARVO_filetype_t type;
  } const want[] = {{"track.mp3", TARVO_FILETYPE_MP3},
                    {"cover.JPG", TARVO_FILETYPE_JPEG},
                    {"notes.txt", TARVO_FILETYPE_TEXT},
                    {"blob", TARVO_FILETYPE_UNKNOWN}};
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device_, nullptr, nullptr);
  int found = 0;
  for (TARVO_file_t *f = files; f != nullptr;) {
    for (auto const &w : want) {
      if (strcmp(f->filename, w.name) == 0) {
        EXPECT_EQ(f->filetype, w.type) << w.name;
        found++;
      }
    }
    TARVO_file_t *next = f->next;
    TARVO_destroy_file_t(f);
    f = next;
  }
  EXPECT_EQ(found, 4);
}

}  // namespace
