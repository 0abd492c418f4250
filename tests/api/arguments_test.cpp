// Bad arguments to the exported functions: a NULL where a pointer is needed, or a value out of
// range, gives the function's failure value and crashes nowhere. Calls on an open device also
// leave an entry on its error stack and send nothing to the device.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "session_support.h"

namespace tarvo::test {
namespace {

// One call with bad arguments; true when it gave the failure value.
struct BadCall {
  // The name becomes the last part of the test's name, so within one table it must be unique, not
  // empty, and made of letters, digits and underscores. googletest stops the program at start-up
  // when a name breaks this.
  char const *name;
  // Makes the call and compares the result itself, because the return types differ from row to
  // row. A row may join several calls or checks with &&, and then one false covers them all: the
  // report names the row, not the part that failed.
  std::function<bool(TARVO_mtpdevice_t *device)> fails;
};

// Without this function googletest would number the cases by position, and adding a row in the
// middle would rename those after it. With it, the first row runs as
// Exported/NullDeviceTest.GivesTheFailureValue/Get_Storage and can be picked by that name in a
// filter.
std::string case_name(::testing::TestParamInfo<BadCall> const &info) {
  return info.param.name;
}

// Calls that get a NULL device (the argument is ignored).
class NullDeviceTest : public ::testing::TestWithParam<BadCall> {};

// The body is the same for every row. A row that crashes takes the whole test program down with
// it, so reaching the end of the body is part of what is tested.
TEST_P(NullDeviceTest, GivesTheFailureValue) {
  // Runs for each case, not once for the suite, because a filter may start the program with any
  // single row. The library therefore has to accept repeated initialisation within one process.
  TARVO_Init();
  // The nullptr given here just fills the parameter. The rows leave it unnamed and write their own
  // NULL into the call, so that each row shows the exact call under test.
  EXPECT_TRUE(GetParam().fails(nullptr));
}

// What counts as failure depends on the return type: -1 for status results, 0 for counts and new
// ids, nullptr for pointers, and TARVO_ERROR_GENERAL for the calls that return an error number. A
// new row needs the value its own function uses. Where a function also has output arguments, many
// rows check what the failed call left in them.
INSTANTIATE_TEST_SUITE_P(
    Exported, NullDeviceTest,
    ::testing::Values(
        BadCall{"Get_Storage", [](auto) { return TARVO_Get_Storage(nullptr, 0) == -1; }},
        BadCall{"Format_Storage",
                [](auto) {
                  // The storage record is a real one, so the device is the one bad argument. The
                  // opposite case, an open device and no record, is Format_Storage_null in the
                  // second table.
                  TARVO_devicestorage_t storage;
                  // Gives the fields a defined value, so the outcome can't depend on what was on
                  // the stack.
                  memset(&storage, 0, sizeof storage);
                  return TARVO_Format_Storage(nullptr, &storage) == -1;
                }},
        BadCall{"Get_Filelisting_With_Callback",
                [](auto) {
                  // Callback and user data are NULL here as well. The file download rows below
                  // pass NULL for the same pair, and so do rows in the second table.
                  return TARVO_Get_Filelisting_With_Callback(nullptr, nullptr, nullptr) == nullptr;
                }},
        BadCall{"Get_Filelisting", [](auto) { return TARVO_Get_Filelisting(nullptr) == nullptr; }},
        BadCall{"Get_Filemetadata",
                [](auto) { return TARVO_Get_Filemetadata(nullptr, 1) == nullptr; }},
        BadCall{"Get_Tracklisting_With_Callback",
                [](auto) {
                  return TARVO_Get_Tracklisting_With_Callback(nullptr, nullptr, nullptr) == nullptr;
                }},
        BadCall{"Get_Tracklisting",
                [](auto) { return TARVO_Get_Tracklisting(nullptr) == nullptr; }},
        BadCall{"Get_Trackmetadata",
                [](auto) { return TARVO_Get_Trackmetadata(nullptr, 1) == nullptr; }},
        BadCall{"Get_File_To_File_Descriptor",
                [](auto) {
                  // Descriptor 1 is standard output, a valid descriptor. The device has to be
                  // refused before anything is written, or object data would end up in the test's
                  // own output.
                  return TARVO_Get_File_To_File_Descriptor(nullptr, 1, 1, nullptr, nullptr) == -1;
                }},
        BadCall{"Get_File_To_File",
                [](auto) {
                  // The path is well formed, so it can't be the reason for the failure.
                  // Get_File_To_File_null_path in the second table covers a missing path.
                  return TARVO_Get_File_To_File(nullptr, 1, "/tmp/x", nullptr, nullptr) == -1;
                }},
        BadCall{"Get_Track_To_File",
                [](auto) {
                  return TARVO_Get_Track_To_File(nullptr, 1, "/tmp/x", nullptr, nullptr) == -1;
                }},
        BadCall{"Get_Track_To_File_Descriptor",
                [](auto) {
                  return TARVO_Get_Track_To_File_Descriptor(nullptr, 1, 1, nullptr, nullptr) == -1;
                }},
        BadCall{"Delete_Object", [](auto) { return TARVO_Delete_Object(nullptr, 1) == -1; }},
        BadCall{"Track_Exists", [](auto) { return TARVO_Track_Exists(nullptr, 1) == 0; }},
        BadCall{"Get_Folder_List", [](auto) { return TARVO_Get_Folder_List(nullptr) == nullptr; }},
        BadCall{"Find_Folder", [](auto) { return TARVO_Find_Folder(nullptr, 1) == nullptr; }},
        BadCall{"Create_Folder",
                [](auto) {
                  // A local array rather than a literal, because an array also fits a parameter of
                  // type char *, which C++ does not allow for a string literal.
                  char name[] = "New";
                  // Here 0 means failure, not success: the function's result is compared with 0
                  // where most neighbouring rows compare with -1. The two zeros in the arguments
                  // are ordinary values, also used with a NULL name in Create_Folder_null_name.
                  return TARVO_Create_Folder(nullptr, name, 0, 0) == 0;
                }},
        BadCall{"Folder_Is_Empty", [](auto) { return TARVO_Folder_Is_Empty(nullptr, 1) == -1; }},
        BadCall{"Release_Device",
                [](auto) {
                  // The function returns nothing, so there is no value to compare. The row passes
                  // when the call comes back at all, and the constant true just satisfies the
                  // signature. The other rows that end in return true work the same way.
                  TARVO_Release_Device(nullptr);
                  return true;
                }},
        BadCall{"Release_Device_List",
                [](auto) {
                  TARVO_Release_Device_List(nullptr);
                  return true;
                }},
        BadCall{"Number_Devices_In_List",
                [](auto) { return TARVO_Number_Devices_In_List(nullptr) == 0; }},
        BadCall{"Get_Errorstack", [](auto) { return TARVO_Get_Errorstack(nullptr) == nullptr; }},
        BadCall{"Clear_Errorstack",
                [](auto) {
                  TARVO_Clear_Errorstack(nullptr);
                  return true;
                }},
        BadCall{"Dump_Errorstack",
                [](auto) {
                  TARVO_Dump_Errorstack(nullptr);
                  return true;
                }},
        BadCall{"Open_Raw_Device", [](auto) { return TARVO_Open_Raw_Device(nullptr) == nullptr; }},
        BadCall{"Get_Connected_Devices",
                [](auto) { return TARVO_Get_Connected_Devices(nullptr) == TARVO_ERROR_GENERAL; }},
        BadCall{
            "Detect_Raw_Devices_both",
            [](auto) { return TARVO_Detect_Raw_Devices(nullptr, nullptr) == TARVO_ERROR_GENERAL; }},
        BadCall{"Detect_Raw_Devices_count",
                [](auto) {
                  // Address 1 is a marker that is not null and must not be dereferenced. It makes
                  // the later comparison mean something: had raw started as nullptr, a function
                  // that never touched it would pass too.
                  TARVO_raw_device_t *raw = reinterpret_cast<TARVO_raw_device_t *>(1);
                  // One output is usable and the other is NULL. The call must report the error and
                  // still clear the usable one, so raw goes from address 1 to nullptr. The &&
                  // guarantees that the call has finished before raw is read.
                  return TARVO_Detect_Raw_Devices(&raw, nullptr) == TARVO_ERROR_GENERAL &&
                         raw == nullptr;
                }},
        BadCall{"Get_Playlist_List",
                [](auto) { return TARVO_Get_Playlist_List(nullptr) == nullptr; }},
        BadCall{"Get_Playlist", [](auto) { return TARVO_Get_Playlist(nullptr, 1) == nullptr; }},
        BadCall{"Get_Album_List", [](auto) { return TARVO_Get_Album_List(nullptr) == nullptr; }},
        BadCall{"Get_Album", [](auto) { return TARVO_Get_Album(nullptr, 1) == nullptr; }},
        BadCall{"Create_New_Playlist",
                [](auto) {
                  // Empty braces set every member to zero or null, so the record is defined but
                  // has no name and no tracks. A NULL device has to be noticed before the content
                  // of the record matters.
                  TARVO_playlist_t pl = {};
                  return TARVO_Create_New_Playlist(nullptr, &pl) == -1;
                }},
        BadCall{"Update_Playlist",
                [](auto) {
                  TARVO_playlist_t pl = {};
                  return TARVO_Update_Playlist(nullptr, &pl) == -1;
                }},
        BadCall{"Create_New_Album",
                [](auto) {
                  TARVO_album_t alb = {};
                  return TARVO_Create_New_Album(nullptr, &alb) == -1;
                }},
        BadCall{"Update_Album",
                [](auto) {
                  TARVO_album_t alb = {};
                  return TARVO_Update_Album(nullptr, &alb) == -1;
                }},
        BadCall{"Get_Representative_Sample_Format",
                [](auto) {
                  // The same kind of marker as in Detect_Raw_Devices_count: a value other than
                  // nullptr, so that clearing it can be seen.
                  TARVO_filesampledata_t *s = reinterpret_cast<TARVO_filesampledata_t *>(1);
                  // The file type is a real one, which leaves the device as the bad argument. A
                  // caller that frees s after a failure depends on the nullptr checked here, since
                  // the marker value could not be freed.
                  return TARVO_Get_Representative_Sample_Format(nullptr, TARVO_FILETYPE_MP3, &s) ==
                             -1 &&
                         s == nullptr;
                }},
        BadCall{"Send_Representative_Sample",
                [](auto) {
                  TARVO_filesampledata_t s = {};
                  return TARVO_Send_Representative_Sample(nullptr, 1, &s) == -1;
                }},
        BadCall{"Get_Representative_Sample",
                [](auto) {
                  TARVO_filesampledata_t s = {};
                  return TARVO_Get_Representative_Sample(nullptr, 1, &s) == -1;
                }},
        BadCall{"Get_Supported_Devices_List_both",
                [](auto) { return TARVO_Get_Supported_Devices_List(nullptr, nullptr) == -1; }},
        BadCall{"Get_Supported_Devices_List_list",
                [](auto) {
                  // This function takes no device. The row before leaves out both outputs, this
                  // one gives a valid count and leaves out the list, so a check that looked at the
                  // count alone would be caught here.
                  int n = 0;
                  return TARVO_Get_Supported_Devices_List(nullptr, &n) == -1;
                }},
        BadCall{"Get_Manufacturername",
                [](auto) { return TARVO_Get_Manufacturername(nullptr) == nullptr; }},
        BadCall{"Get_Modelname", [](auto) { return TARVO_Get_Modelname(nullptr) == nullptr; }},
        BadCall{"Get_Serialnumber",
                [](auto) { return TARVO_Get_Serialnumber(nullptr) == nullptr; }},
        BadCall{"Get_Deviceversion",
                [](auto) { return TARVO_Get_Deviceversion(nullptr) == nullptr; }},
        BadCall{"Get_Friendlyname",
                [](auto) { return TARVO_Get_Friendlyname(nullptr) == nullptr; }},
        BadCall{"Set_Friendlyname",
                [](auto) { return TARVO_Set_Friendlyname(nullptr, "x") == -1; }},
        BadCall{"Get_Syncpartner",
                [](auto) { return TARVO_Get_Syncpartner(nullptr) == nullptr; }},
        BadCall{"Set_Syncpartner", [](auto) { return TARVO_Set_Syncpartner(nullptr, "x") == -1; }},
        BadCall{"Get_Batterylevel",
                [](auto) {
                  // Both levels start at 1, so the zeros checked after the call must have been
                  // written by it. A caller that overlooks the -1 then sees 0 of 0 and not
                  // leftovers from its own stack.
                  uint8_t max = 1, cur = 1;
                  return TARVO_Get_Batterylevel(nullptr, &max, &cur) == -1 && max == 0 && cur == 0;
                }},
        BadCall{"Get_Secure_Time",
                [](auto) {
                  // The pointer starts as nullptr, so this check shows that a failed call stores
                  // no string. It does not show that an old value would be cleared, unlike the
                  // rows that start from a marker.
                  char *text = nullptr;
                  return TARVO_Get_Secure_Time(nullptr, &text) == -1 && text == nullptr;
                }},
        BadCall{"Get_Device_Certificate",
                [](auto) {
                  char *text = nullptr;
                  return TARVO_Get_Device_Certificate(nullptr, &text) == -1 && text == nullptr;
                }},
        BadCall{"Get_Supported_Filetypes",
                [](auto) {
                  // Pointer and count both start with values other than zero and must both be
                  // reset. If just one were, a caller looping over n entries could follow a
                  // pointer that leads nowhere.
                  uint16_t *types = reinterpret_cast<uint16_t *>(1);
                  uint16_t n = 1;
                  return TARVO_Get_Supported_Filetypes(nullptr, &types, &n) == -1 &&
                         types == nullptr && n == 0;
                }},
        BadCall{"Reset_Device", [](auto) { return TARVO_Reset_Device(nullptr) == -1; }},
        BadCall{"Dump_Device_Info",
                [](auto) {
                  TARVO_Dump_Device_Info(nullptr);
                  return true;
                }},
        BadCall{"Send_File_From_File_Descriptor",
                [](auto) {
                  // Descriptor 0 is standard input. The call has to fail before it reads, because
                  // a read from a terminal could block the test run.
                  TARVO_file_t f = {};
                  return TARVO_Send_File_From_File_Descriptor(nullptr, 0, &f, nullptr, nullptr) ==
                         -1;
                }},
        BadCall{"Send_File_From_File",
                [](auto) {
                  // On Unix /dev/null exists and can be opened for reading, so a failure can't be
                  // blamed on the path.
                  TARVO_file_t f = {};
                  return TARVO_Send_File_From_File(nullptr, "/dev/null", &f, nullptr, nullptr) ==
                         -1;
                }},
        BadCall{"Send_Track_From_File_Descriptor",
                [](auto) {
                  TARVO_track_t t = {};
                  return TARVO_Send_Track_From_File_Descriptor(nullptr, 0, &t, nullptr, nullptr) ==
                         -1;
                }},
        BadCall{"Send_Track_From_File",
                [](auto) {
                  TARVO_track_t t = {};
                  return TARVO_Send_Track_From_File(nullptr, "/dev/null", &t, nullptr, nullptr) ==
                         -1;
                }},
        BadCall{"Update_Track_Metadata",
                [](auto) {
                  // No id is set, so item_id is 0. The row does not depend on which of the two the
                  // library looks at first, as long as the result is -1.
                  TARVO_track_t t = {};
                  return TARVO_Update_Track_Metadata(nullptr, &t) == -1;
                }},
        BadCall{"Set_Object_Filename",
                [](auto) { return TARVO_Set_Object_Filename(nullptr, 1, "x") == -1; }},
        BadCall{"Set_File_Name",
                [](auto) {
                  // An empty record and a usable new name. The next four rows repeat this for the
                  // other record types, because each type has a function of its own and thus its
                  // own check for NULL.
                  TARVO_file_t f = {};
                  return TARVO_Set_File_Name(nullptr, &f, "x") == -1;
                }},
        BadCall{"Set_Track_Name",
                [](auto) {
                  TARVO_track_t t = {};
                  return TARVO_Set_Track_Name(nullptr, &t, "x") == -1;
                }},
        BadCall{"Set_Folder_Name",
                [](auto) {
                  TARVO_folder_t f = {};
                  return TARVO_Set_Folder_Name(nullptr, &f, "x") == -1;
                }},
        BadCall{"Set_Album_Name",
                [](auto) {
                  TARVO_album_t a = {};
                  return TARVO_Set_Album_Name(nullptr, &a, "x") == -1;
                }},
        BadCall{"Set_Playlist_Name",
                [](auto) {
                  TARVO_playlist_t p = {};
                  return TARVO_Set_Playlist_Name(nullptr, &p, "x") == -1;
                }},
        BadCall{"Open_Raw_Device_Lazy",
                [](auto) { return TARVO_Open_Raw_Device_Lazy(nullptr) == nullptr; }},
        BadCall{"Get_Folder_Contents",
                [](auto) {
                  // Two separate markers, since files and folders come back as two lists. A failed
                  // call must clear both, or a caller that walks or frees the lists after an error
                  // would use address 1.
                  TARVO_file_t *files = reinterpret_cast<TARVO_file_t *>(1);
                  TARVO_folder_t *folders = reinterpret_cast<TARVO_folder_t *>(1);
                  return TARVO_Get_Folder_Contents(nullptr, 0, 0, &files, &folders) == -1 &&
                         files == nullptr && folders == nullptr;
                }},
        BadCall{"Find_Children_By_Name",
                [](auto) {
                  // The id list and its count are checked as a pair: ids goes from address 1 to
                  // nullptr and count from 5 to 0. A count left at 5 beside a null list would send
                  // a caller's loop through a null pointer.
                  uint32_t *ids = reinterpret_cast<uint32_t *>(1);
                  uint32_t count = 5;
                  return TARVO_Find_Children_By_Name(nullptr, 0, 0, "a", &ids, &count) == -1 &&
                         ids == nullptr && count == 0;
                }},
        BadCall{"Object_Is_Folder",
                [](auto) { return TARVO_Object_Is_Folder(nullptr, 1) == -1; }},
        BadCall{"destroy_records",
                [](auto) {
                  // Destroying NULL must do nothing, as with free(), so that callers can clean up
                  // without testing first. One row covers all six functions; if it crashes, the
                  // row's name alone does not tell which of them did it.
                  TARVO_destroy_file_t(nullptr);
                  TARVO_destroy_track_t(nullptr);
                  TARVO_destroy_playlist_t(nullptr);
                  TARVO_destroy_album_t(nullptr);
                  TARVO_destroy_folder_t(nullptr);
                  TARVO_destroy_filesampledata_t(nullptr);
                  return true;
                }},
        BadCall{"Replace_File_From_File_Descriptor",
                [](auto) {
                  // The id 1 and descriptor 0 are plausible values, so nothing but the device is
                  // wrong. The bad ids are tried on an open device in the second table, where they
                  // can be told apart from this failure.
                  TARVO_file_t f = {};
                  return TARVO_Replace_File_From_File_Descriptor(nullptr, 1, 0, &f, nullptr,
                                                                 nullptr) == -1;
                }},
        BadCall{"Replace_Track_From_File_Descriptor",
                [](auto) {
                  TARVO_track_t t = {};
                  return TARVO_Replace_Track_From_File_Descriptor(nullptr, 1, 0, &t, nullptr,
                                                                  nullptr) == -1;
                }},
        BadCall{"Get_First_Device_none_attached",
                [](auto) {
                  // Must come before the lookup. The simulated USB state is shared by the whole
                  // process, and a device left there by an earlier test could be found, which
                  // would make the expected nullptr depend on the order of the tests.
                  tarvo::vusb::reset();
                  return TARVO_Get_First_Device() == nullptr;
                }},
        BadCall{"Get_PTP_Error_Text_unknown_code",
                [](auto) { return TARVO_Get_PTP_Error_Text(0x1234) == nullptr; }},
        BadCall{"Read_Event",
                [](auto) {
                  // Left without a value on purpose of the check: just its address is passed and
                  // the row never reads it, since the return value alone decides.
                  TARVO_event_t e;
                  return TARVO_Read_Event(nullptr, 0, &e) == -1;
                }},
        BadCall{"Get_Event_Name_unknown_code",
                [](auto) { return TARVO_Get_Event_Name(0x1234) == nullptr; }},
        BadCall{"Set_Diagnostic_Handler_none",
                [](auto) {
                  // Passing no handler is allowed, not an error, and the call returns nothing. The
                  // version lookup after it supplies a value to test and shows that the library
                  // still answers.
                  TARVO_Set_Diagnostic_Handler(nullptr, nullptr);
                  return TARVO_Get_Version() != nullptr;
                }},
        BadCall{"Device_Offers",
                [](auto) { return TARVO_Device_Offers(nullptr, TARVO_OFFERS_MOVES) == -1; }},
        BadCall{"Get_Partial_Object",
                [](auto) {
                  // Both outputs are valid addresses. The row compares the return value alone;
                  // what a failed call leaves in data and size is checked in
                  // Get_Partial_Object_bad_ids.
                  unsigned char *data = nullptr;
                  unsigned int size = 0;
                  return TARVO_Get_Partial_Object(nullptr, 1, 0, 1, &data, &size) == -1;
                }},
        BadCall{"Get_Partial_Object_To_Buffer",
                [](auto) {
                  // One byte of room matches the length of 1 that is asked for, so the arguments
                  // agree with each other even if the call were to go further than it should.
                  unsigned char buf[1];
                  unsigned int size = 0;
                  return TARVO_Get_Partial_Object_To_Buffer(nullptr, 1, 0, 1, buf, &size) == -1;
                }},
        BadCall{"Begin_Edit_Object", [](auto) { return TARVO_Begin_Edit_Object(nullptr, 1) == -1; }},
        BadCall{"Send_Partial_Object",
                [](auto) {
                  // One byte of data and a length of 1, a consistent pair.
                  // Send_Partial_Object_null keeps the length and takes the data away.
                  unsigned char const b[1] = {0};
                  return TARVO_Send_Partial_Object(nullptr, 1, 0, b, 1) == -1;
                }},
        BadCall{"Truncate_Object", [](auto) { return TARVO_Truncate_Object(nullptr, 1, 0) == -1; }},
        BadCall{"End_Edit_Object", [](auto) { return TARVO_End_Edit_Object(nullptr, 1) == -1; }},
        BadCall{"Send_Empty_File",
                [](auto) {
                  TARVO_file_t f = {};
                  return TARVO_Send_Empty_File(nullptr, &f) == -1;
                }},
        BadCall{"Move_Object", [](auto) { return TARVO_Move_Object(nullptr, 1, 0, 0) == -1; }},
        BadCall{"Copy_Object",
                [](auto) {
                  // The 5 only gives id a defined value here. Copy_Object_bad_ids uses the same
                  // start value and does check that it is reset.
                  uint32_t id = 5;
                  return TARVO_Copy_Object(nullptr, 1, 0, 0, &id) == -1;
                }},
        BadCall{"Get_Object_Times",
                [](auto) {
                  // Both times are asked for. Asking for one is also accepted, as the second table
                  // shows by passing NULL for the second time when it tests bad ids.
                  time_t m = 0, c = 0;
                  return TARVO_Get_Object_Times(nullptr, 1, &m, &c) == -1;
                }},
        BadCall{"Set_Object_Modified",
                [](auto) { return TARVO_Set_Object_Modified(nullptr, 1, 1) == -1; }},
        BadCall{"Set_Send_Modified", [](auto) { return TARVO_Set_Send_Modified(nullptr, 1) == -1; }},
        BadCall{"Get_Filetype_Description_out_of_range",
                [](auto) {
                  // Tries a value far above the range and one below it. A check of the upper limit
                  // alone would let -1 through as a signed index. The answer must be a text and
                  // never NULL, because strcmp does not accept NULL.
                  return strcmp(TARVO_Get_Filetype_Description(static_cast<TARVO_filetype_t>(9999)),
                                "Unknown filetype") == 0 &&
                         strcmp(TARVO_Get_Filetype_Description(static_cast<TARVO_filetype_t>(-1)),
                                "Unknown filetype") == 0;
                }}),
    case_name);

// Calls on an open device with a bad further argument: the failure value, an entry, and no
// transaction.
class BadArgumentTest : public SessionTest, public ::testing::WithParamInterface<BadCall> {};

// Each row gets a freshly opened device. The order matters: open, clear the stack, count the
// transactions, then make the call, so that both the new entry and the unchanged count can be put
// down to that call.
TEST_P(BadArgumentTest, FailsWithAnEntryBeforeAnythingIsSent) {
  // The rows below rely on these ids: 1 is a folder and 2 is a file. Changing them here would turn
  // good ids into bad ones, and rows would then pass or fail for the wrong reason.
  TARVO_mtpdevice_t *device = open(player({folder(1, "Music"), file(2, "a.mp3", 1)}));
  // ASSERT and not EXPECT, because everything after it needs an open device. Going on with nullptr
  // would test the first table's case instead.
  ASSERT_NE(device, nullptr);
  // Removes whatever opening the device may have put on the stack. Otherwise an old entry could
  // satisfy the check below although the call itself reported nothing.
  TARVO_Clear_Errorstack(device);
  // Taken after opening, since opening talks to the device as well. The comparison needs just the
  // number: if it is the same after the call, no request went out, not even one that failed.
  size_t const before = mtp().transactions().size();
  EXPECT_TRUE(GetParam().fails(device));
  // At least one entry is enough. In a row with several calls this does not prove that each call
  // left its own entry.
  EXPECT_FALSE(errors_of(device).empty());
  EXPECT_EQ(mtp().transactions().size(), before);
  // Looks at the simulated device itself instead of the traffic: the file most rows name must
  // still be there, which matters most for the delete and replace rows.
  EXPECT_NE(mtp().object(2), nullptr);
}

// In these rows the device is good and the remaining arguments are valid apart from the one under
// test, or the outputs left out together. Otherwise a row could pass because of a different check
// than the one it is named after.
INSTANTIATE_TEST_SUITE_P(Exported, BadArgumentTest,
                         ::testing::Values(
                             BadCall{"Format_Storage_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Format_Storage(d, nullptr) == -1;
                                     }},
                             BadCall{"Create_Folder_null_name",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Create_Folder(d, nullptr, 0, 0) == 0;
                                     }},
                             BadCall{"Get_Batterylevel_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Both outputs are missing at once, so the row does not
                                       // settle whether one of them alone may be NULL.
                                       return TARVO_Get_Batterylevel(d, nullptr, nullptr) == -1;
                                     }},
                             BadCall{"Get_Supported_Filetypes_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Get_Supported_Filetypes(d, nullptr, nullptr) ==
                                              -1;
                                     }},
                             BadCall{"Get_Secure_Time_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Get_Secure_Time(d, nullptr) == -1;
                                     }},
                             BadCall{"Get_Folder_Contents_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Get_Folder_Contents(d, 0, 0, nullptr,
                                                                        nullptr) == -1;
                                     }},
                             BadCall{"Find_Children_By_Name_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Real outputs for both calls below, so that the missing
                                       // name in the first call and the missing id list in the
                                       // second are each the single fault.
                                       uint32_t *ids = nullptr;
                                       uint32_t count = 0;
                                       return TARVO_Find_Children_By_Name(d, 0, 0, nullptr, &ids,
                                                                          &count) == -1 &&
                                              TARVO_Find_Children_By_Name(d, 0, 0, "a", nullptr,
                                                                          &count) == -1;
                                     }},
                             BadCall{"Send_File_From_File_Descriptor_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Descriptor 0 is valid, so the missing record is the
                                       // fault. It must be noticed before the size or name is read
                                       // from it.
                                       return TARVO_Send_File_From_File_Descriptor(
                                                  d, 0, nullptr, nullptr, nullptr) == -1;
                                     }},
                             BadCall{"Send_Track_From_File_Descriptor_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Send_Track_From_File_Descriptor(
                                                  d, 0, nullptr, nullptr, nullptr) == -1;
                                     }},
                             BadCall{"Update_Track_Metadata_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Update_Track_Metadata(d, nullptr) == -1;
                                     }},
                             BadCall{"Set_Object_Filename_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Object 2 exists, which leaves the name as the reason to
                                       // fail. With an unknown id the row would pass even if NULL
                                       // names were not checked.
                                       return TARVO_Set_Object_Filename(d, 2, nullptr) == -1;
                                     }},
                             BadCall{"Set_File_Name_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Set_File_Name(d, nullptr, "x") == -1;
                                     }},
                             BadCall{"Get_File_To_File_null_path",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Get_File_To_File(d, 2, nullptr, nullptr,
                                                                     nullptr) == -1;
                                     }},
                             BadCall{"Get_File_To_File_Descriptor_bad_fd",
                                     [](TARVO_mtpdevice_t *d) {
                                       // -1 is what open() returns when it fails, so this is the
                                       // value a caller passes on after an unchecked open. It has
                                       // to be refused before the download starts, not at the
                                       // first write.
                                       return TARVO_Get_File_To_File_Descriptor(d, 2, -1, nullptr,
                                                                                nullptr) == -1;
                                     }},
                             BadCall{"Create_New_Playlist_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Create_New_Playlist(d, nullptr) == -1;
                                     }},
                             BadCall{"Update_Playlist_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Update_Playlist(d, nullptr) == -1;
                                     }},
                             BadCall{"Create_New_Album_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Create_New_Album(d, nullptr) == -1;
                                     }},
                             BadCall{"Update_Album_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Update_Album(d, nullptr) == -1;
                                     }},
                             BadCall{"Get_Representative_Sample_Format_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // A valid file type, so the missing output is the fault.
                                       // The function has nowhere to store a result here, whereas
                                       // the first table's row has an output that it must clear.
                                       return TARVO_Get_Representative_Sample_Format(
                                                  d, TARVO_FILETYPE_MP3, nullptr) == -1;
                                     }},
                             BadCall{"Send_Representative_Sample_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Send_Representative_Sample(d, 2, nullptr) == -1;
                                     }},
                             BadCall{"Get_Representative_Sample_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Get_Representative_Sample(d, 2, nullptr) == -1;
                                     }},
                             BadCall{"Replace_File_From_File_Descriptor_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Replace_File_From_File_Descriptor(
                                                  d, 2, 0, nullptr, nullptr, nullptr) == -1;
                                     }},
                             BadCall{"Replace_File_From_File_Descriptor_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       // One record serves all three calls. Because they are
                                       // joined with &&, the check of item_id runs last and covers
                                       // whatever any of them did to the record.
                                       TARVO_file_t f = {};
                                       // A size of 1 keeps the record from looking empty, so the
                                       // ids remain the reason for the refusal.
                                       f.filesize = 1;
                                       // No object, every object, and a folder.
                                       return TARVO_Replace_File_From_File_Descriptor(
                                                  d, 0, 0, &f, nullptr, nullptr) == -1 &&
                                              TARVO_Replace_File_From_File_Descriptor(
                                                  d, 0xFFFFFFFFu, 0, &f, nullptr, nullptr) == -1 &&
                                              TARVO_Replace_File_From_File_Descriptor(
                                                  d, 1, 0, &f, nullptr, nullptr) == -1 &&
                                              f.item_id == 0;
                                     }},
                             BadCall{"Replace_Track_From_File_Descriptor_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Replace_Track_From_File_Descriptor(
                                                  d, 2, 0, nullptr, nullptr, nullptr) == -1;
                                     }},
                             BadCall{"Device_Offers_unknown",
                                     [](TARVO_mtpdevice_t *d) {
                                       // The cast is needed because C++ does not turn an int into
                                       // an enum by itself. An unknown offer must give -1, an
                                       // error, and not 0, which would read as a plain no.
                                       return TARVO_Device_Offers(
                                                  d, static_cast<TARVO_offer_t>(99)) == -1;
                                     }},
                             BadCall{"Get_Partial_Object_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Each call leaves out a different output and passes the
                                       // other one, so a check that covers just one of the two
                                       // pointers fails the row.
                                       unsigned char *data = nullptr;
                                       unsigned int size = 0;
                                       return TARVO_Get_Partial_Object(d, 2, 0, 1, nullptr,
                                                                       &size) == -1 &&
                                              TARVO_Get_Partial_Object(d, 2, 0, 1, &data,
                                                                       nullptr) == -1;
                                     }},
                             BadCall{"Get_Partial_Object_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       // The outputs are shared by all three rounds and start
                                       // empty, so a value stored in any round would still be seen
                                       // after the loop.
                                       unsigned char *data = nullptr;
                                       unsigned int size = 0;
                                       // No object, every object, and a folder.
                                       for (uint32_t id : {0u, 0xFFFFFFFFu, 1u})
                                         if (TARVO_Get_Partial_Object(d, id, 0, 1, &data,
                                                                      &size) != -1)
                                           return false;
                                       // Reached when all three ids were refused. A pointer in
                                       // data would mean that a failed call had handed out memory
                                       // the caller does not expect to free.
                                       return data == nullptr && size == 0;
                                     }},
                             BadCall{"Get_Partial_Object_To_Buffer_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       unsigned char buf[1];
                                       unsigned int size = 0;
                                       // First the buffer is missing, then the size. The length
                                       // stays at 1, so the missing buffer can't pass as a request
                                       // for no bytes.
                                       return TARVO_Get_Partial_Object_To_Buffer(
                                                  d, 2, 0, 1, nullptr, &size) == -1 &&
                                              TARVO_Get_Partial_Object_To_Buffer(
                                                  d, 2, 0, 1, buf, nullptr) == -1;
                                     }},
                             BadCall{"Get_Partial_Object_To_Buffer_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       unsigned char buf[1];
                                       unsigned int size = 0;
                                       // Tries no object and then the folder. Buffer and size are
                                       // valid in both calls, which leaves the id as the fault.
                                       return TARVO_Get_Partial_Object_To_Buffer(
                                                  d, 0, 0, 1, buf, &size) == -1 &&
                                              TARVO_Get_Partial_Object_To_Buffer(
                                                  d, 1, 0, 1, buf, &size) == -1;
                                     }},
                             BadCall{"Edits_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       unsigned char const b[1] = {0};
                                       // All four editing calls must refuse both ids, whether or
                                       // not an edit was begun. The test is turned round with ||:
                                       // the first call that does not give -1 ends the row with
                                       // false.
                                       for (uint32_t id : {0u, 0xFFFFFFFFu})
                                         if (TARVO_Begin_Edit_Object(d, id) != -1 ||
                                             TARVO_Send_Partial_Object(d, id, 0, b, 1) != -1 ||
                                             TARVO_Truncate_Object(d, id, 0) != -1 ||
                                             TARVO_End_Edit_Object(d, id) != -1)
                                           return false;
                                       // The folder is tried with the opening step alone, since an
                                       // edit has to begin there before the other calls have
                                       // anything to work on.
                                       return TARVO_Begin_Edit_Object(d, 1) == -1;
                                     }},
                             BadCall{"Send_Partial_Object_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // A length of 1 with no data behind it. With a length of 0
                                       // the NULL could be taken for an empty write.
                                       return TARVO_Send_Partial_Object(d, 2, 0, nullptr, 1) ==
                                              -1;
                                     }},
                             BadCall{"Send_Empty_File_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       return TARVO_Send_Empty_File(d, nullptr) == -1;
                                     }},
                             BadCall{"Move_Object_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       // No object, every object, a file as the folder, the
                                       // folder into itself, a storage that is not there.
                                       return TARVO_Move_Object(d, 0, 0, 0) == -1 &&
                                              TARVO_Move_Object(d, 0xFFFFFFFFu, 0, 0) == -1 &&
                                              TARVO_Move_Object(d, 1, 0, 2) == -1 &&
                                              TARVO_Move_Object(d, 1, 0, 1) == -1 &&
                                              TARVO_Move_Object(d, 2, 0x00090001, 0) == -1;
                                     }},
                             BadCall{"Copy_Object_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Source and target are acceptable, so the call must fail
                                       // because there is no place for the new object's id.
                                       // Otherwise the copy would be made and the caller would not
                                       // learn its id.
                                       return TARVO_Copy_Object(d, 2, 0, 0, nullptr) == -1;
                                     }},
                             BadCall{"Copy_Object_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       // Starts at 5 so that the reset shows: after a copy of
                                       // object 0 and a copy of file 2 into file 2, which is no
                                       // folder, id must be 0. A caller then can't take an old id
                                       // for the new copy.
                                       uint32_t id = 5;
                                       return TARVO_Copy_Object(d, 0, 0, 0, &id) == -1 &&
                                              TARVO_Copy_Object(d, 2, 0, 2, &id) == -1 && id == 0;
                                     }},
                             BadCall{"Get_Object_Times_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // With both outputs missing there is nothing to return, and
                                       // that is the error. One missing output is fine by itself.
                                       return TARVO_Get_Object_Times(d, 2, nullptr, nullptr) == -1;
                                     }},
                             BadCall{"Get_Object_Times_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       time_t m = 0;
                                       // The second time is left out in both calls, which is
                                       // allowed, so the refusal has to come from the ids: 0 for
                                       // no object and 0xFFFFFFFF for every object.
                                       return TARVO_Get_Object_Times(d, 0, &m, nullptr) == -1 &&
                                              TARVO_Get_Object_Times(d, 0xFFFFFFFFu, &m,
                                                                     nullptr) == -1;
                                     }},
                             BadCall{"Set_Object_Modified_bad_ids",
                                     [](TARVO_mtpdevice_t *d) {
                                       // The time 1 is an ordinary value, so the ids are at fault.
                                       // Accepting 0xFFFFFFFF here could be read as a change to
                                       // every object on the device.
                                       return TARVO_Set_Object_Modified(d, 0, 1) == -1 &&
                                              TARVO_Set_Object_Modified(d, 0xFFFFFFFFu, 1) == -1;
                                     }},
                             BadCall{"Delete_Object_zero",
                                     [](TARVO_mtpdevice_t
                                            *d) { return TARVO_Delete_Object(d, 0) == -1; }},
                             BadCall{
                                 "Delete_Object_all",
                                 [](TARVO_mtpdevice_t
                                        *d) { return TARVO_Delete_Object(d, 0xFFFFFFFFu) == -1; }},
                             BadCall{"Read_Event_null",
                                     [](TARVO_mtpdevice_t *d) {
                                       // A timeout of 0 is valid, as the first table also uses it,
                                       // so the missing event record is the fault.
                                       return TARVO_Read_Event(d, 0, nullptr) == -1;
                                     }},
                             BadCall{"Read_Event_negative_timeout",
                                     [](TARVO_mtpdevice_t *d) {
                                       TARVO_event_t e;
                                       // Calls such as poll() take a negative timeout as waiting
                                       // without end. Here it must be refused at once; if it were
                                       // passed on, the test could hang, as no event is set up to
                                       // arrive.
                                       return TARVO_Read_Event(d, -1, &e) == -1;
                                     }}),
                         case_name);

}  // namespace
}  // namespace tarvo::test
