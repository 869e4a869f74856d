// SPDX-License-Identifier: MIT
// mailsetup in a pseudo-terminal: its windows, texts and colours, the form's keys and field rules,
// what ends up in POP.CFG, and every way the run can end.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "netcfg.h"
#include "ptyterm.h"
#include "setupform.h"
#include "tmptree.h"

namespace {

// Colours are checked as one number: 16 times the background plus the foreground. 31 is 1 * 16 +
// 15, bright white on blue; 112 is 7 * 16 + 0, black on white.
constexpr int titleattr = 112;    // black on white
constexpr int titleborder = 127;  // bright white on white
constexpr int textattr = 31;      // bright white on blue
constexpr int borderattr = 23;    // white on blue
constexpr int fieldattr = 26;     // light green on blue
// Colour of the one-line texts in row 24, the help lines and the accept line; separate from
// titleattr although the value is the same.
constexpr int lineattr = 112;
constexpr int shadow = 0;  // black on black

// Rows and columns count from 0. The status window's border corner is at 8,19, so its first inside
// cell is one down and one right of that.
constexpr int statusrow = 9, statuscol = 20;  // first inside cell of the status windows
constexpr int fieldrow = 12;                  // field 0's row; field n stands n rows lower
// The prompts are 25 characters wide, so a field's input area starts at 3 + 25 = 28.
constexpr int promptcol = 3, areacol = 28;

// The index is the field number, and so the row offset from fieldrow. The order is that of the
// form, which differs from the member order in rec: field 5 is smtpret, 6 is smtphello and 7 is
// smtpfiles.
const char* const prompts[] = {
    "POPmail account        : ", "Ask Password Each Time?: ", "Account Password       : ",
    "Path for retrieved msgs: ", "SMTP Server            : ", "SMTP Return Path       : ",
    "SMTP Hello ID          : ", "Path for outgoing msgs : ",
};
// Indexed by field number like prompts. Each text is padded to 80 characters, so it covers row 24
// from column 0 to 79.
const char* const helps[] = {
    " Enter the internet email address of the account to want to retrieve mail from. ",
    " Press Y if you want to be asked for your password each time Quelmar gets mail. ",
    " If you answered N to the above Question, enter your password here.             ",
    " Enter the location that retrieved mail needs to be put for PMail.              ",
    " This is usually the part after the @ sign in your pop account address.         ",
    " This is the internet address for undeliverable messages to be returned to.     ",
    " This is who you identify yourself to the SMTP server as. Usually your hostname.",
    " This is the location that *.smt files to be sent can be found at.              ",
};
const std::string acceptline = "[Press ENTER to Accept, any other key to Edit]";
// An unfilled place shows as an underscore. Text fields have 45 places on the screen, the password
// field 20.
const std::string blank45(45, '_');
const std::string blank20(20, '_');

// A record as plain text fields, the way a test states it.
struct rec {
    // Aggregate initialisation as in sample depends on this order: smtpret is the last string and
    // askpass follows all of them. The password is held in plain text.
    std::string popacct, poppass, popplace, smtphost, smtphello, smtpfiles, smtpret;
    int askpass = 0;
};

// The file's bytes for r, password scrambled, zeros behind every terminator.
std::string filebytes(const rec& r) {
    // The order changes on the way: askpass goes second and poppass third. The members are passed
    // by name, so reordering rec would not break this call, but it would break sample.
    return popcfgbytes(
        {r.popacct, r.askpass, r.poppass, r.popplace, r.smtphost, r.smtphello, r.smtpfiles, r.smtpret});
}

// The record in the file, password unscrambled; the file must be whole.
config readrec(const tmptree& t, const std::string& name = "POP.CFG") {
    config c;
    // The record is zeroed first, so that after a short read the rest holds zeros, not leftover
    // stack bytes.
    std::memset(&c, 0, sizeof c);
    std::string b = t.read(name);
    // EXPECT, not ASSERT, because an ASSERT can only return from a void function. The test is
    // marked as failed and goes on, and the bounded copy below keeps that harmless.
    EXPECT_EQ(b.size(), cfgsize);
    std::memcpy(&c, b.data(), std::min(b.size(), sizeof c));
    cryptic(c.poppass);
    return c;
}

// askpass is 0, so the real password is what gets stored; with 1 the program saves passfiller in
// its place.
const rec sample = {"joe@pop.example", "secret",        "/var/mail/my_in", "smtp.example",
                    "client.example",  "/var/mail/out", "joe@example",     0};

termopts setupopts(const tmptree& t) {
    termopts o;
    o.prog = "mailsetup";
    // The variable names the directory that holds POP.CFG, not the file itself. Tests that need
    // another place replace the whole env list.
    o.env = {"POP.CFG=" + t.path()};
    o.cwd = t.path();
    return o;
}

void sendn(termrun& r, std::string_view k, int n) {
    for (int i = 0; i < n; ++i) r.send(k);
}

// Waits for the form; a missing or short file first shows its message, dismissed with a key.
::testing::AssertionResult toform(termrun& r, bool message) {
    if (message) {
        if (!r.waitat(statusrow + 1, statuscol, "  Hit any key...")) {
            return ::testing::AssertionFailure() << "no status message\n" << r.screen();
        }
        r.send(" ");
    }
    // Waits for the prompt of the last field, since the rows above it may already be there while
    // the form is still being drawn.
    if (!r.waitat(fieldrow + 7, promptcol, prompts[7])) {
        return ::testing::AssertionFailure() << "no form\n" << r.screen();
    }
    r.settle(100);  // the rest of the form's first drawing
    return ::testing::AssertionSuccess();
}

// From field `from` forward through the rest to the accept line, and Enter there.
::testing::AssertionResult accept(termrun& r, int from = 0) {
    // One Enter per field that is left: from field 6 two are sent, 6 to 7 and 7 to the accept
    // line.
    sendn(r, keys::enter, 8 - from);
    if (!r.waitat(24, 0, acceptline)) {
        return ::testing::AssertionFailure() << "no accept line\n" << r.screen();
    }
    r.send(keys::enter);
    int rc = r.waitexit();
    // Code 0 alone does not prove a save, because a run ended with ESC returns it too. Callers
    // read the file afterwards.
    if (rc != 0) return ::testing::AssertionFailure() << "exit code " << rc << "\n" << r.screen();
    return ::testing::AssertionSuccess();
}

// row and col are the top left border corner, width and height the inside size without the border.
// For the form, 8, 0, 76, 12 gives right = 77 and bottom = 21, with the shadow in columns 78 and
// 79 and in row 22, which just fits 80 columns.
void expectbox(termrun& r, int row, int col, int width, int height, int attr, int battr) {
    int right = col + width + 1, bottom = row + height + 1;
    // Two opposite corners are enough to pin down both position and size: a box of another width
    // or height would have its lower right corner elsewhere.
    EXPECT_EQ(r.attr(row, col), battr) << row << "," << col;
    EXPECT_EQ(r.attr(bottom, right), battr);
    EXPECT_EQ(r.text(row, col, 1), "╔");
    EXPECT_EQ(r.text(bottom, right, 1), "╝");
    EXPECT_EQ(r.attr(row + 1, col + 1), attr);
    EXPECT_EQ(r.attr(bottom - 1, right - 1), attr);
    // The shadow: two columns right, one row down.
    EXPECT_EQ(r.attr(row + 1, right + 1), shadow);
    EXPECT_EQ(r.attr(row + 1, right + 2), shadow);
    EXPECT_EQ(r.attr(bottom + 1, col + 2), shadow);
    EXPECT_EQ(r.attr(bottom + 1, right + 2), shadow);
    EXPECT_NE(r.attr(row, right + 1), shadow);  // not beside the top row
    // The bottom shadow starts two columns in from the left border, so the cell just before that
    // start must keep the background.
    EXPECT_NE(r.attr(bottom + 1, col + 1), shadow);
}

}  // namespace

// Goes through the accept line by hand instead of calling accept(), because the line's colours
// have to be read while it is still displayed.
TEST(mailsetup, newfileacceptedunchanged) {
    tmptree t;
    termrun r(setupopts(t));
    ASSERT_TRUE(r.waitat(statusrow, statuscol, "  Creating new POP.CFG file")) << r.screen();
    EXPECT_EQ(r.text(3, 19, 40), "  Quelmar Config Module Version 1.00d   ");
    expectbox(r, 2, 18, 40, 3, titleattr, titleborder);
    // The title text starts with two blanks at column 19, so column 21 holds its first letter.
    EXPECT_EQ(r.attr(3, 21), titleattr);
    expectbox(r, 8, 19, 40, 2, textattr, borderattr);
    EXPECT_EQ(r.attr(statusrow, statuscol + 2), textattr);
    ASSERT_TRUE(toform(r, true));

    EXPECT_EQ(r.text(9, 1, 73), "  Please answer the questions below.  Press F1 for help or ESC to abort. ");
    expectbox(r, 8, 0, 76, 12, textattr, borderattr);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r.text(fieldrow + i, promptcol, 25), prompts[i]);
        EXPECT_EQ(r.attr(fieldrow + i, promptcol), textattr);
        EXPECT_EQ(r.attr(fieldrow + i, areacol), fieldattr) << i;
    }
    // One cell more than the field is read: the blank behind the 45 underscores shows where the
    // field ends, and its colour is checked below as that of the window.
    EXPECT_EQ(r.text(fieldrow, areacol, 46), blank45 + " ");
    // A new record starts with Y, unlike one recreated from a corrupt file, which starts with N.
    EXPECT_EQ(r.text(fieldrow + 1, areacol, 2), "Y ");
    EXPECT_EQ(r.text(fieldrow + 2, areacol, 21), blank20 + " ");
    EXPECT_EQ(r.attr(fieldrow, areacol + 45), textattr);
    EXPECT_EQ(r.text(fieldrow + 7, areacol, 45), blank45);

    sendn(r, keys::enter, 8);
    ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
    EXPECT_EQ(r.attr(24, 0), lineattr);
    EXPECT_EQ(r.attr(24, 45), lineattr);
    r.send(keys::enter);
    ASSERT_EQ(r.waitexit(), 0);
    EXPECT_TRUE(r.termrestored());

    config c = readrec(t);
    for (const char* f : {c.popacct, c.popplace, c.smtphost, c.smtphello, c.smtpfiles, c.smtpret})
        EXPECT_STREQ(f, "");
    EXPECT_EQ(c.askpass.get(), 1);
    // With Y in force the filler is stored even though no password was typed or loaded.
    EXPECT_STREQ(c.poppass, passfiller);
    struct stat st;
    ASSERT_EQ(stat(t.at("POP.CFG").c_str(), &st), 0);
    // Only the owner may read or write the file, which can hold a password. The mask drops the
    // file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(mailsetup, shortfileiscorrupt) {
    tmptree t;
    // Cut from a valid record, so that only the length is wrong. The bytes that are left still
    // hold the account name, and the blank fields below show that nothing of them is taken over.
    const std::string shortbytes = filebytes(sample).substr(0, 326);
    t.write("POP.CFG", shortbytes);
    termrun r(setupopts(t));
    ASSERT_TRUE(r.waitat(statusrow, statuscol, "  POP.CFG is corrupt, recreating.")) << r.screen();
    ASSERT_TRUE(toform(r, true));
    EXPECT_EQ(r.text(fieldrow, areacol, 45), blank45);
    EXPECT_EQ(r.text(fieldrow + 1, areacol, 1), "N");
    EXPECT_EQ(r.text(fieldrow + 3, areacol, 45), blank45);
    ASSERT_TRUE(accept(r));
    config c = readrec(t);
    EXPECT_EQ(c.askpass.get(), 0);
    EXPECT_STREQ(c.popacct, "");
    // With N and nothing typed the password stays as the recreated record has it, empty, not the
    // filler.
    EXPECT_STREQ(c.poppass, "");
}

TEST(mailsetup, goodfilesavedbackunchanged) {
    tmptree t;
    rec good = sample;
    // The hex escape ends at the dot, since a dot is no hex digit; a letter from a to f there
    // would be read as part of the number.
    good.smtphello = "caf\xe9.example";  // a byte the screen cannot show is kept all the same
    const std::string before = filebytes(good);
    t.write("POP.CFG", before);
    termrun r(setupopts(t));
    ASSERT_TRUE(toform(r, false));
    EXPECT_EQ(r.text(fieldrow, areacol, 45), "joe@pop.example" + std::string(30, '_'));
    EXPECT_EQ(r.text(fieldrow + 1, areacol, 1), "N");
    EXPECT_EQ(r.text(fieldrow + 2, areacol, 20), blank20);  // the password never shows
    // The first underscore belongs to the value, the last one is an unfilled place. A typed
    // underscore is stored as a space, so the byte comparison at the end also proves that a field
    // merely passed through is not read back from the screen.
    EXPECT_EQ(r.text(fieldrow + 3, areacol, 16), "/var/mail/my_in_");
    EXPECT_EQ(r.text(fieldrow + 5, areacol, 11), "joe@example");
    EXPECT_EQ(r.text(fieldrow + 6, areacol, 13), "caf?.example_");
    EXPECT_EQ(r.text(fieldrow + 7, areacol, 14), "/var/mail/out_");
    ASSERT_TRUE(accept(r));
    // Compares every byte, so the scrambled password, the zeros behind the strings and the byte
    // shown as a question mark all have to survive the round trip.
    EXPECT_EQ(t.read("POP.CFG"), before);
}

// A loaded value of 2 counts as yes and is written back as 1. The save then follows the rule for
// Y, so the stored password is replaced by the filler.
TEST(mailsetup, askpasstwoshowsasyes) {
    tmptree t;
    rec two = sample;
    two.askpass = 2;
    t.write("POP.CFG", filebytes(two));
    termrun r(setupopts(t));
    ASSERT_TRUE(toform(r, false));
    EXPECT_EQ(r.text(fieldrow + 1, areacol, 1), "Y");
    ASSERT_TRUE(accept(r));
    config c = readrec(t);
    EXPECT_EQ(c.askpass.get(), 1);
    EXPECT_STREQ(c.poppass, passfiller);
}

TEST(mailsetup, escapeleavesthefileuntouched) {
    struct esccase {
        const char* what;
        int enters;  // fields passed before ESC; 8 reaches the accept line
    } cases[] = {{"field 0", 0}, {"field 4", 4}, {"accept line", 8}};
    for (const esccase& e : cases) {
        SCOPED_TRACE(e.what);
        tmptree t;
        const std::string before = filebytes(sample);
        t.write("POP.CFG", before);
        termrun r(setupopts(t));
        ASSERT_TRUE(toform(r, false));
        r.send("zz");  // typed, then thrown away
        sendn(r, keys::enter, e.enters);
        if (e.enters == 8) {
            ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
        }
        // Lets the program work through the keys already sent, so that ESC arrives alone and in
        // the intended field.
        r.settle(100);
        r.send(keys::esc);
        EXPECT_EQ(r.waitexit(), 0);
        EXPECT_TRUE(r.termrestored());
        EXPECT_EQ(t.read("POP.CFG"), before);
        // The listing also catches a temporary file left beside the untouched one.
        EXPECT_EQ(t.list(), (std::vector<std::string>{"POP.CFG"}));
    }
}

TEST(mailsetup, escapedelay) {
    // A lone ESC is told from the start of a key sequence after 25 ms unless ESCDELAY says
    // otherwise; curses itself would wait a whole second.
    struct delaycase {
        const char* env;
        // The first limit, 600 ms, leaves room for a slow machine yet stays below the one second
        // that curses would wait. The second case must take at least the 400 ms asked for.
        int atleastms, belowms;
    } cases[] = {{"ESCDELAY=", 0, 600}, {"ESCDELAY=400", 400, 5000}};
    for (const delaycase& d : cases) {
        SCOPED_TRACE(d.env);
        tmptree t;
        termopts o = setupopts(t);
        o.env.push_back(d.env);
        termrun r(o);
        ASSERT_TRUE(toform(r, true));
        // The clock starts before the key is sent, so the measured time cannot come out shorter
        // than the program's own wait.
        auto start = std::chrono::steady_clock::now();
        r.send(keys::esc);
        ASSERT_EQ(r.waitexit(), 0);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_GE(ms, d.atleastms);
        EXPECT_LT(ms, d.belowms);
        // The status message announces a new file, but nothing is created until the form is
        // accepted.
        EXPECT_FALSE(t.exists("POP.CFG"));
    }
}

TEST(mailsetup, otherkeyatacceptreturnstofieldzero) {
    tmptree t;
    termrun r(setupopts(t));
    ASSERT_TRUE(toform(r, true));
    sendn(r, keys::enter, 8);
    ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
    // Were the key typed as well, the account would come out as "xabc" instead of "abc".
    r.send("x");  // removes the line and is not typed anywhere
    ASSERT_TRUE(r.waitgone(acceptline)) << r.screen();
    r.send("abc");
    // The underscore behind the text shows that exactly three letters have arrived.
    ASSERT_TRUE(r.waitat(fieldrow, areacol, "abc_")) << r.screen();
    ASSERT_TRUE(accept(r));
    EXPECT_STREQ(readrec(t).popacct, "abc");
}

TEST(mailsetup, movingbetweenfields) {
    // Each key leads to a field, where a typed letter shows that the cursor stands at its first
    // place; cursor keys come in both of the forms terminals send.
    struct movecase {
        std::string_view key;
        // The field the key must lead to, counted from where the previous step left the cursor.
        // The steps form one continuous walk, so inserting or removing one shifts all that follow.
        int field;
        const char* typed;  // null: nothing typed (the password field shows nothing)
        const char* shown;
    } steps[] = {
        {keys::up, 0, "a", "a_"},                                          // up at field 0 stays there
        {keys::backtab, 0, "b", "b_"},                                     // and so does Shift-Tab
        {keys::tab, 1, "n", "N"},        {"\x1bOB", 2, nullptr, nullptr},  // down
        {keys::down, 3, "c", "c_"},      {keys::enter, 4, "d", "d_"},
        {keys::backtab, 3, "e", "e_"},    // back, to its first place again
        {"\x1bOA", 2, nullptr, nullptr},  // up
        {keys::up, 1, "y", "Y"},
    };
    tmptree t;
    termrun r(setupopts(t));
    ASSERT_TRUE(toform(r, true));
    for (const movecase& m : steps) {
        SCOPED_TRACE(m.field);
        r.send(m.key);
        // A wrong move into the password field is not seen at this step. It comes out at the next
        // one, whose letter would then appear in the wrong row.
        if (!m.typed) continue;
        r.send(m.typed);
        ASSERT_TRUE(r.waitat(fieldrow + m.field, areacol, m.shown)) << r.screen();
    }
    // The walk ends in field 1, so seven Enters lead to the accept line.
    ASSERT_TRUE(accept(r, 1));
    config c = readrec(t);
    EXPECT_STREQ(c.popacct, "b");
    EXPECT_EQ(c.askpass.get(), 1);
    EXPECT_STREQ(c.popplace, "e");
    EXPECT_STREQ(c.smtphost, "d");
}

TEST(mailsetup, helplineonfone) {
    tmptree t;
    termrun r(setupopts(t));
    ASSERT_TRUE(toform(r, true));
    for (int field : {0, 1, 2, 7}) {
        SCOPED_TRACE(field);
        // After field 2 the loop's last Enter has moved on to field 3, and four more reach field
        // 7.
        if (field == 7) sendn(r, keys::enter, 4);
        r.send(keys::f1);
        ASSERT_TRUE(r.waitat(24, 0, helps[field])) << r.screen();
        EXPECT_EQ(r.attr(24, 0), lineattr);
        EXPECT_EQ(r.attr(24, 79), lineattr);
        // If "q" reached the field, it would be saved in field 0 or 7, as the checks at the end
        // would show, and in field 1 it would keep Enter from leaving.
        r.send("q");  // consumed: it only removes the line
        ASSERT_TRUE(r.waitgone(helps[field])) << r.screen();
        if (field != 7) r.send(keys::enter);
    }
    sendn(r, keys::enter, 1);
    ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
    r.send(keys::enter);
    ASSERT_EQ(r.waitexit(), 0);
    config c = readrec(t);
    EXPECT_STREQ(c.popacct, "");
    EXPECT_STREQ(c.smtpfiles, "");
}

TEST(mailsetup, fieldeditingrules) {
    tmptree t;
    rec longer;
    longer.smtphello = "client.example";
    // Longer than the 45 places of the field, but short enough for the record. The screen shows
    // the first 45 characters, and the save keeps just those, although nothing is typed in this
    // field.
    longer.smtpfiles = std::string(49, 'f');
    t.write("POP.CFG", filebytes(longer));
    termrun r(setupopts(t));
    ASSERT_TRUE(toform(r, false));
    EXPECT_EQ(r.text(fieldrow + 7, areacol, 46), std::string(45, 'f') + " ");

    // Typing overwrites from the first place; "_" becomes a space; the value is trimmed.
    r.send("  john_doe   ");
    ASSERT_TRUE(r.waitat(fieldrow, areacol, "  john_doe   ")) << r.screen();
    r.send(keys::enter);
    r.send(keys::enter);  // the yes/no field keeps N
    r.send("pw");
    r.send(keys::enter);
    // Left and Right move, Backspace moves left and blanks.
    r.send("abd");
    r.send(keys::left);
    r.send("c");
    r.send(keys::right);
    r.send(keys::right);
    r.send("x");
    r.send(keys::backspace);
    r.send(keys::backspace);
    ASSERT_TRUE(r.waitat(fieldrow + 3, areacol, "abc__")) << r.screen();
    r.send(keys::enter);
    // Only printable ASCII is taken.
    r.send("h\x01o\x1b[2~st");
    ASSERT_TRUE(r.waitat(fieldrow + 4, areacol, "host_")) << r.screen();
    r.send(keys::enter);
    // Typing past the last place is refused.
    r.send(std::string(44, 'r') + "XYZ");
    ASSERT_TRUE(r.waitat(fieldrow + 5, areacol, std::string(44, 'r') + "X ")) << r.screen();
    r.send(keys::enter);
    // What is not typed over stays.
    r.send("srv");
    ASSERT_TRUE(r.waitat(fieldrow + 6, areacol, "srvent.example_")) << r.screen();
    // The cursor is still in field 6, so two Enters are enough.
    ASSERT_TRUE(accept(r, 6));

    config c = readrec(t);
    EXPECT_STREQ(c.popacct, "john doe");
    EXPECT_STREQ(c.poppass, "pw");
    EXPECT_STREQ(c.popplace, "abc");
    EXPECT_STREQ(c.smtphost, "host");
    EXPECT_EQ(std::string(c.smtpret), std::string(44, 'r') + "X");
    EXPECT_EQ(std::string(c.smtpfiles), std::string(45, 'f'));
    EXPECT_STREQ(c.smtphello, "srvent.example");
}

TEST(mailsetup, passwordrules) {
    struct passcase {
        const char* what;
        int askpass;         // as loaded
        const char* loaded;  // password as loaded
        // These keys must end in field 3, because five more Enters follow to reach the accept
        // line. "\r\r", for example, goes from 1 to 2 to 3.
        std::string keys;    // from field 1 to the accept line, Enter there excluded
        int wantask;
        const char* wantpass;
    } cases[] = {
        {"empty keeps the loaded one", 0, "secret", "\r\r", 0, "secret"},
        {"typed replaces it", 0, "secret", "\rnewpw\r", 0, "newpw"},
        {"Y stores the filler", 0, "secret", "y\rnewpw\r", 1, passfiller},
        {"N with no password keeps the filler", 1, passfiller, "n\r\r", 0, passfiller},
        {"typed then emptied on a later pass", 0, "secret",
         "\rnewpw\r\r\r\r\r\r"
         "x"
         "\r\r\r",
         0, "secret"},
    };
    for (const passcase& p : cases) {
        SCOPED_TRACE(p.what);
        tmptree t;
        rec in = sample;
        in.askpass = p.askpass;
        in.poppass = p.loaded;
        t.write("POP.CFG", filebytes(in));
        termrun r(setupopts(t));
        ASSERT_TRUE(toform(r, false));
        r.send(keys::enter);
        r.send(p.keys);
        sendn(r, keys::enter, 5);
        ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
        // Holds for the cases with a typed password too: neither its text nor its length shows.
        EXPECT_EQ(r.text(fieldrow + 2, areacol, 20), blank20);
        r.send(keys::enter);
        ASSERT_EQ(r.waitexit(), 0);
        config c = readrec(t);
        EXPECT_EQ(c.askpass.get(), p.wantask);
        EXPECT_STREQ(c.poppass, p.wantpass);
    }
}

// Any letter typed here appears in upper case, but the field can be left only with an accepted
// one. T counts as yes and F as no.
TEST(mailsetup, yesnorefusesotherletters) {
    struct boolcase {
        const char* typed;
        const char* shown;
        int askpass;
    } cases[] = {{"t", "T", 1}, {"f", "F", 0}, {"Y", "Y", 1}, {"n", "N", 0}};
    for (const boolcase& b : cases) {
        SCOPED_TRACE(b.typed);
        tmptree t;
        t.write("POP.CFG", filebytes(sample));
        termrun r(setupopts(t));
        ASSERT_TRUE(toform(r, false));
        r.send(keys::enter);
        r.send("x");
        ASSERT_TRUE(r.waitat(fieldrow + 1, areacol, "X")) << r.screen();
        r.send(keys::enter);
        r.send(keys::down);
        // Had Enter or Down moved on, "q" would go to the password field, which shows nothing, and
        // the X would still stand in this row.
        r.send("q");  // still in the yes/no field: it replaces the X
        ASSERT_TRUE(r.waitat(fieldrow + 1, areacol, "Q")) << r.screen();
        r.send(b.typed);
        ASSERT_TRUE(r.waitat(fieldrow + 1, areacol, b.shown)) << r.screen();
        ASSERT_TRUE(accept(r, 1));
        EXPECT_EQ(readrec(t).askpass.get(), b.askpass);
    }
}

TEST(mailsetup, filethatcannotbecreated) {
    struct createcase {
        const char* what;
        // An empty string stands for the tree itself. The slash is added only for a named
        // directory: "open" gives "open/POP.CFG", "" gives "POP.CFG".
        const char* dir;  // POP.CFG's directory inside the tree
        int dirmode;      // the directory made for it; 0: none made (the tree itself, or missing)
        int mode;         // of an existing POP.CFG; 0: none
        bool unpriv;
    } cases[] = {
        {"directory missing", "nodir", 0, 0, false},
        {"read-only file, even for root", "", 0, 0444, false},
        {"directory not writable for the user", "", 0, 0666, true},
        // The directory would let the file be replaced, but the user may not write the file.
        {"file not writable for the user", "open", 0777, 0644, true},
    };
    for (const createcase& c : cases) {
        SCOPED_TRACE(c.what);
        tmptree t;
        const std::string before = filebytes(sample);
        const std::string file = std::string(c.dir) + (*c.dir ? "/" : "") + "POP.CFG";
        if (c.dirmode) t.mkdir(c.dir, c.dirmode);
        if (c.mode) t.write(file, before, c.mode);
        termopts o = setupopts(t);
        o.env = {"POP.CFG=" + t.at(c.dir)};
        o.unpriv = c.unpriv;
        termrun r(o);
        // Without a file the run starts like any new one, even when the directory is missing: the
        // trouble shows only on saving.
        ASSERT_TRUE(toform(r, c.mode == 0));
        sendn(r, keys::enter, 8);
        ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
        r.send(keys::enter);
        ASSERT_TRUE(r.waitat(statusrow, statuscol, "  Unable to Create POP.CFG file")) << r.screen();
        EXPECT_TRUE(r.waitat(statusrow + 1, statuscol, "  Hit any key...")) << r.screen();
        EXPECT_EQ(r.attr(statusrow, statuscol + 3), textattr);
        // The closed form window took its border, text and shadow with it; the title stays.
        EXPECT_EQ(r.text(8, 0, 2) + r.text(fieldrow, promptcol, 25), std::string(27, ' '));
        // Both cells lay in the form's shadow: 9,79 at the top of its right edge, 22,2 at the
        // start of its bottom row.
        EXPECT_NE(r.attr(9, 79), shadow);
        EXPECT_NE(r.attr(22, 2), shadow);
        EXPECT_EQ(r.text(3, 19, 37), "  Quelmar Config Module Version 1.00d");
        r.send(" ");
        // A failed save is reported on the screen only; the exit code is still 0.
        EXPECT_EQ(r.waitexit(), 0);
        if (c.mode) {
            EXPECT_EQ(t.read(file), before);
        }
        EXPECT_EQ(t.list(c.dir), c.mode ? std::vector<std::string>{"POP.CFG"} : std::vector<std::string>{});
    }
}

TEST(mailsetup, fulldiskkeepstheoldfile) {
    tmptree t;
    t.mkdir("disk", 0755);
    std::string disk = t.at("disk");
    // Mounting needs privileges, so the test is skipped where they are lacking. The small size
    // makes the disk quick to fill.
    if (mount("qmtest", disk.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The destructor unmounts on every way out, including a failed ASSERT. Being declared after t,
    // it runs before t is destroyed. MNT_DETACH lets the unmount succeed even while something
    // still uses the disk.
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } um{disk};
    const std::string before = filebytes(sample);
    // Has to come before the filling below, while there is still room for the file.
    t.write("disk/POP.CFG", before);
    {
        int fd = open((disk + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        // 64 blocks of 4096 bytes are 256k, four times the disk, so the loop stops at the first
        // failed or short write. Single bytes then use up what a whole block no longer fits into.
        for (int i = 0; i < 64 && write(fd, block, sizeof block) == sizeof block; ++i) {}
        char one = 0;
        while (write(fd, &one, 1) == 1) {}
        close(fd);
    }
    termopts o = setupopts(t);
    o.env = {"POP.CFG=" + disk};
    termrun r(o);
    ASSERT_TRUE(toform(r, false));
    sendn(r, keys::enter, 8);
    ASSERT_TRUE(r.waitat(24, 0, acceptline)) << r.screen();
    r.send(keys::enter);
    // The message differs from that of a file that cannot be created: the directory is writable,
    // and it is the data that finds no room.
    ASSERT_TRUE(r.waitat(statusrow, statuscol, "  Error writing POP.CFG file.")) << r.screen();
    EXPECT_TRUE(r.waitat(statusrow + 1, statuscol, "  Hit any key...")) << r.screen();
    r.send(" ");
    EXPECT_EQ(r.waitexit(), 0);
    // The old record can survive only if it is not truncated before the new bytes are safely
    // written.
    EXPECT_EQ(t.read("disk/POP.CFG"), before);
    EXPECT_EQ(t.list("disk"), (std::vector<std::string>{"POP.CFG", "fill"}));
}

TEST(mailsetup, terminaltoosmallfortheform) {
    tmptree t;
    termopts o = setupopts(t);
    // The status window ends in row 11 and fits, so its message still appears. The form's border
    // reaches row 21, beyond the last row, 19.
    o.rows = 20;
    termrun r(o);
    ASSERT_TRUE(r.waitat(statusrow + 1, statuscol, "  Hit any key...")) << r.screen();
    r.send(" ");
    EXPECT_EQ(r.waitexit(), 2);
    EXPECT_TRUE(r.termrestored());
    // Written after the terminal was given back, so that it stays on the screen.
    EXPECT_TRUE(r.waittext("Error opening form window")) << r.screen();
    const std::string& out = r.output();
    std::size_t msg = out.rfind("Error opening form window");
    ASSERT_NE(msg, std::string::npos);
    // This sequence leaves the alternate screen. Text written before it would vanish with that
    // screen, so the last message must come after the last such sequence.
    std::size_t leave = out.rfind("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos);
    EXPECT_LT(leave, msg);
    EXPECT_FALSE(t.exists("POP.CFG"));
}

TEST(mailsetup, breakkeyendsatonce) {
    struct breakcase {
        const char* what;
        bool inform;
    } cases[] = {{"at the status message", false}, {"in the form", true}};
    for (const breakcase& b : cases) {
        SCOPED_TRACE(b.what);
        tmptree t;
        termrun r(setupopts(t));
        ASSERT_TRUE(r.waitat(statusrow + 1, statuscol, "  Hit any key...")) << r.screen();
        if (b.inform) {
            ASSERT_TRUE(toform(r, true));
            // Enters text and moves on to the password field, so the break hits a form with
            // unsaved changes.
            r.send("abc\r\r");
            r.settle(100);
        }
        r.send(keys::ctrlc);
        // The break ends the program in an orderly way, with code 0 and the terminal restored.
        EXPECT_EQ(r.waitexit(), 0);
        EXPECT_TRUE(r.termrestored());
        EXPECT_TRUE(t.list().empty());
    }
}

TEST(mailsetup, pathtoolongendstherun) {
    tmptree t;
    termopts o = setupopts(t);
    // The tree's path, a slash and the filling always come to 126 characters, before the file name
    // is added. The tree's path itself must not exceed 125, as the subtraction is unsigned and
    // would wrap.
    o.env = {"POP.CFG=" + t.path() + "/" + std::string(125 - t.path().size(), 'd')};
    termrun r(o);
    ASSERT_TRUE(r.waitat(statusrow, statuscol, "  POP.CFG path is too long")) << r.screen();
    EXPECT_TRUE(r.waitat(statusrow + 1, statuscol, "  Hit any key...")) << r.screen();
    // The key ends the run; no form follows as it does after the other start messages.
    r.send(" ");
    EXPECT_EQ(r.waitexit(), 0);
    EXPECT_TRUE(r.termrestored());
    EXPECT_TRUE(t.list().empty());
}

TEST(mailsetup, lostterminalendslikeabreak) {
    tmptree t;
    termopts o = setupopts(t);
    o.prog = "/bin/sh";
    // The shell takes the argument after the command string as $0, so it runs mailsetup with its
    // input at end of file while the output still goes to the terminal. exec puts the program in
    // the shell's place, so the exit code is its own.
    o.args = {"-c", "exec \"$0\" </dev/null", binpath("mailsetup")};
    termrun r(o);
    EXPECT_EQ(r.waitexit(), 0);
    EXPECT_TRUE(r.termrestored());
    EXPECT_TRUE(t.list().empty());
}
