/*
 * Checks the process-wide file type map and the lifetime of the record structs. The map test
 * follows one list from empty through repeated TARVO_Init calls, comparing snapshots of it and
 * looking entries up in both directions. Its steps depend on their order, since the first needs a
 * map that nothing has filled yet. The Records tests do without TARVO_Init: they fill records and
 * folder trees by hand and pass them to the destructors, leaving it to a leak checker to notice
 * what was not freed.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "records.h"

namespace {

struct MapRow {
  TARVO_filetype_t id;
  uint16_t ptp_id;
};

// Copies the linked list in its own order, so a snapshot stays comparable after a later TARVO_Init
// changes the entries. An empty map gives no rows.
std::vector<MapRow> map_rows() {
  std::vector<MapRow> rows;
  for (filemap_t const *e = filemap; e != nullptr; e = e->next) rows.push_back({e->id, e->ptp_id});
  return rows;
}

// One test covers the whole life of the process-wide map, so that "before TARVO_Init" really is
// before it whichever way the test binary is run.
TEST(FiletypeMap, BeforeAndAfterInit) {
  ASSERT_EQ(filemap, nullptr) << "the map must be empty until TARVO_Init";
  // Goes one past TARVO_FILETYPE_UNKNOWN, so a value beyond the named types gets the same fallback
  // answers.
  for (int t = TARVO_FILETYPE_WAV; t <= TARVO_FILETYPE_UNKNOWN + 1; ++t) {
    auto type = static_cast<TARVO_filetype_t>(t);
    EXPECT_STREQ(TARVO_Get_Filetype_Description(type), "Unknown filetype");
    EXPECT_EQ(map_tarvo_type_to_ptp_type(type), 0x3000);
  }
  EXPECT_EQ(map_ptp_type_to_tarvo_type(0x3009), TARVO_FILETYPE_UNKNOWN);

  TARVO_Init();
  std::vector<MapRow> first = map_rows();
  TARVO_Init();
  std::vector<MapRow> second = map_rows();
  // Both sizes are asserted before the loop, which indexes second by the length of first.
  ASSERT_EQ(first.size(), 42u);
  ASSERT_EQ(second.size(), 42u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].id, second[i].id);
    EXPECT_EQ(first[i].ptp_id, second[i].ptp_id);
  }
  EXPECT_EQ(first.front().id, TARVO_FILETYPE_MEDIACARD);
  EXPECT_EQ(first.back().id, TARVO_FILETYPE_UNKNOWN);

  // A one-to-one translation: every type and every code occurs once, and both directions agree.
  std::set<int> ids;
  std::set<uint16_t> codes;
  for (MapRow const &r : first) {
    ids.insert(r.id);
    codes.insert(r.ptp_id);
    EXPECT_EQ(map_tarvo_type_to_ptp_type(r.id), r.ptp_id);
    EXPECT_EQ(map_ptp_type_to_tarvo_type(r.ptp_id), r.id);
  }
  // The sets drop duplicates, so 42 members from 42 rows means that no type and no code repeats.
  EXPECT_EQ(ids.size(), 42u);
  EXPECT_EQ(codes.size(), 42u);

  struct Case {
    uint16_t code;
    TARVO_filetype_t type;
  } const cases[] = {
      {0x3000, TARVO_FILETYPE_UNKNOWN}, {0x3001, TARVO_FILETYPE_UNKNOWN},
      {0xb904, TARVO_FILETYPE_AUDIBLE}, {0x3009, TARVO_FILETYPE_MP3},
      {0xba05, TARVO_FILETYPE_UNKNOWN}, {0xb902, TARVO_FILETYPE_OGG},
  };
  // TARVO_FILETYPE_UNKNOWN has a single row, with code 0x3000, so 0x3001 and 0xba05 get that
  // answer from the fallback and not from a row.
  for (Case const &c : cases) EXPECT_EQ(map_ptp_type_to_tarvo_type(c.code), c.type) << c.code;
  EXPECT_EQ(map_tarvo_type_to_ptp_type(TARVO_FILETYPE_UNKNOWN), 0x3000);
  EXPECT_EQ(map_tarvo_type_to_ptp_type(static_cast<TARVO_filetype_t>(42)), 0x3000);
  EXPECT_STREQ(TARVO_Get_Filetype_Description(static_cast<TARVO_filetype_t>(42)),
               "Unknown filetype");
  EXPECT_STREQ(TARVO_Get_Filetype_Description(TARVO_FILETYPE_AUDIBLE), "Audible.com Audio Codec");
  EXPECT_STREQ(TARVO_Get_Filetype_Description(TARVO_FILETYPE_M4A),
               "MPEG-4 Part 14 Container Format (Audio Empahsis)");
  EXPECT_FALSE(TARVO_FILETYPE_IS_TRACK(TARVO_FILETYPE_AUDIBLE));
  EXPECT_TRUE(TARVO_FILETYPE_IS_TRACK(TARVO_FILETYPE_QT));

  // Re-registering a type replaces its entry in place; a null description is allowed.
  ASSERT_EQ(register_filetype(nullptr, TARVO_FILETYPE_MP3, 0x3009), 0);
  EXPECT_EQ(map_rows().size(), 42u);
  EXPECT_EQ(TARVO_Get_Filetype_Description(TARVO_FILETYPE_MP3), nullptr);
  // Initialising again puts the description back over the null one, so later tests in the same
  // process find the map complete.
  TARVO_Init();
  EXPECT_STREQ(TARVO_Get_Filetype_Description(TARVO_FILETYPE_MP3), "ISO MPEG-1 Audio Layer 3");
}

TEST(Records, ConstructorsStartEmpty) {
  TARVO_file_t *file = TARVO_new_file_t();
  TARVO_track_t *track = TARVO_new_track_t();
  TARVO_filesampledata_t *sample = TARVO_new_filesampledata_t();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(track, nullptr);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(file->filetype, TARVO_FILETYPE_UNKNOWN);
  EXPECT_EQ(file->filename, nullptr);
  EXPECT_EQ(track->filetype, TARVO_FILETYPE_UNKNOWN);
  EXPECT_EQ(track->title, nullptr);
  EXPECT_EQ(track->filesize, 0u);
  EXPECT_EQ(sample->data, nullptr);
  EXPECT_EQ(sample->size, 0u);
  // Destructors free every owned text and array (the leak checker watches this).
  file->filename = strdup("a.mp3");
  track->title = strdup("t");
  track->artist = strdup("a");
  track->composer = strdup("c");
  track->genre = strdup("g");
  track->album = strdup("al");
  track->date = strdup("20260101T000000");
  track->filename = strdup("f.mp3");
  sample->data = static_cast<char *>(malloc(10));
  sample->size = 10;
  TARVO_destroy_file_t(file);
  TARVO_destroy_track_t(track);
  TARVO_destroy_filesampledata_t(sample);

  TARVO_playlist_t *playlist = TARVO_new_playlist_t();
  TARVO_album_t *album = TARVO_new_album_t();
  ASSERT_NE(playlist, nullptr);
  ASSERT_NE(album, nullptr);
  playlist->name = strdup("p");
  // The playlist states its three tracks, while the album below gets an array and no count: its
  // array has to be freed whatever no_tracks says.
  playlist->tracks = static_cast<uint32_t *>(calloc(3, sizeof(uint32_t)));
  playlist->no_tracks = 3;
  album->name = strdup("n");
  album->artist = strdup("a");
  album->composer = strdup("c");
  album->genre = strdup("g");
  album->tracks = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
  TARVO_destroy_playlist_t(playlist);
  TARVO_destroy_album_t(album);
}

// There is nothing to compare here; the test passes by returning from each call.
TEST(Records, DestructorsAcceptNull) {
  TARVO_destroy_file_t(nullptr);
  TARVO_destroy_track_t(nullptr);
  TARVO_destroy_playlist_t(nullptr);
  TARVO_destroy_album_t(nullptr);
  TARVO_destroy_folder_t(nullptr);
  TARVO_destroy_filesampledata_t(nullptr);
}

// Builds a node that owns a copy of the name and takes over child and sibling. Nested calls
// therefore build a tree from its leaves upwards, and destroying the root releases it all.
TARVO_folder_t *folder(char const *name, TARVO_folder_t *child = nullptr,
                       TARVO_folder_t *sibling = nullptr) {
  TARVO_folder_t *f = TARVO_new_folder_t();
  f->name = strdup(name);
  f->child = child;
  f->sibling = sibling;
  return f;
}

TEST(Records, FolderTreeDestruction) {
  // A (B (D, E), C (F))
  TARVO_folder_t *tree =
      folder("A", folder("B", folder("D", nullptr, folder("E"))), folder("C", folder("F")));
  TARVO_destroy_folder_t(tree);  // the whole tree; the leak checker proves nothing is left

  // Destroying a node in the middle of a chain frees it, its subtree and the later siblings.
  TARVO_folder_t *third = folder("3", folder("3a"));
  TARVO_folder_t *second = folder("2", folder("2a", folder("2b")), third);
  TARVO_folder_t *first = folder("1", nullptr, second);
  TARVO_destroy_folder_t(second);
  EXPECT_STREQ(first->name, "1");
  // The sibling pointer still names the freed second node; without clearing it, destroying first
  // would walk into released memory.
  first->sibling = nullptr;
  TARVO_destroy_folder_t(first);

  // A long chain and a deep tree do not exhaust the stack.
  TARVO_folder_t *chain = nullptr;
  TARVO_folder_t *deep = nullptr;
  // Each turn wraps the previous result, giving 200000 siblings in one list and 200000 levels in
  // the other. A destructor that called itself once per node would nest that deep.
  for (int i = 0; i < 200000; ++i) {
    chain = folder("s", nullptr, chain);
    deep = folder("d", deep);
  }
  TARVO_destroy_folder_t(chain);
  TARVO_destroy_folder_t(deep);
}

}  // namespace
