/*
 * Checks an in-memory byte stream and a string list, including their trips through files. The
 * stream tests follow how position and size move together on writes, reads and resizing. The list
 * test covers indexes out of range and mixed line endings. Files are created in a temporary
 * folder.
 */
#include "common/Vclstream.h"
#include "common/Vclstrings.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

TEST(Stream, WriteGrowsAndFillsGapsWithZeros) {
    TMemoryStream s;
    const uint8_t abc[3] = {'a', 'b', 'c'};
    EXPECT_EQ(s.Write(abc, 3), 3);
    // Moving past the end is allowed; the next write then zeroes bytes 3 to 5 and makes the size 6
    // + 2 = 8.
    s.SetPosition(6);
    EXPECT_EQ(s.Write(abc, 2), 2);
    ASSERT_EQ(s.Size(), 8);
    EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + 8),
              (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0, 'a', 'b'}));
    s.SetPosition(1);
    EXPECT_EQ(s.Write(abc, 3), 3);
    EXPECT_EQ(s.Size(), 8) << "overwriting inside does not grow";
    EXPECT_EQ(s.Position(), 4);
}

TEST(Stream, ReadStopsAtTheEnd) {
    TMemoryStream s;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    s.Write(data, 5);
    uint8_t out[8] = {};
    s.SetPosition(3);
    // Only two of the five bytes lie beyond position 3, so a request for eight returns 2.
    EXPECT_EQ(s.Read(out, 8), 2);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(s.Read(out, 8), 0);
    s.SetPosition(100);
    EXPECT_EQ(s.Read(out, 1), 0);
    s.SetSize(2);
    EXPECT_EQ(s.Position(), 2) << "shrinking pulls the position in";
}

TEST(Stream, FileRoundTripSavesEverything) {
    TempDir dir;
    TMemoryStream s;
    std::vector<uint8_t> data(70000);
    // Mixing in the higher bits makes neighbouring 256-byte blocks differ, so a shifted or
    // repeated block would show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    // Saving must write from the first byte, wherever the position stands.
    s.Write(data.data(), static_cast<int64_t>(data.size())); // position at the end
    ASSERT_TRUE(s.SaveToFile(dir.file("s.bin")));
    TMemoryStream t;
    ASSERT_TRUE(t.LoadFromFile(dir.file("s.bin")));
    EXPECT_EQ(t.Position(), 0);
    EXPECT_EQ(std::vector<uint8_t>(t.Memory(), t.Memory() + t.Size()), data);
    EXPECT_FALSE(t.LoadFromFile(dir.file("none.bin")));
    EXPECT_EQ(t.Size(), 70000) << "a failed load keeps the contents";
    EXPECT_FALSE(s.SaveToFile(dir.file("no/such/dir.bin")));
}

TEST(StringList, LookupInsertDeleteAndFiles) {
    TempDir dir;
    TStringList list;
    list.Add("Alpha");
    list.Add("beta");
    list.Insert(1, "Gamma");
    list.Insert(99, "delta"); // past the end appends
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"Alpha", "Gamma", "beta", "delta"}));
    // Lookup ignores case, and beta has moved to 2 behind the inserted Gamma.
    EXPECT_EQ(list.IndexOf("BETA"), 2);
    EXPECT_EQ(list.IndexOf("epsilon"), -1);
    list.Delete(0);
    // An index past the end is ignored by Delete and gives an empty string from Get.
    list.Delete(10);
    EXPECT_EQ(list.Get(10), "");
    EXPECT_EQ(list.Text(), "Gamma\nbeta\ndelta\n");

    // Both line endings are accepted, the blank line is kept, and the last line counts without a
    // newline.
    dir.write("crlf.txt", std::string("one\r\ntwo\n\nthree"));
    ASSERT_TRUE(list.LoadFromFile(dir.file("crlf.txt")));
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"one", "two", "", "three"}));
    ASSERT_TRUE(list.SaveToFile(dir.file("out.txt")));
    TStringList back;
    ASSERT_TRUE(back.LoadFromFile(dir.file("out.txt")));
    EXPECT_EQ(back.Items(), list.Items());
}
