#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <vdpattern/toolkit/VdDatabase.h>
#include <vdpattern/toolkit/VdRecordset.h>

#include "../bench/Relay.h"
#include "support/CatalogBuilder.h"
#include "support/TestDb.h"
#include "support/TestFiles.h"

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

using vdtest::ReadBytes;

std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs vdcatalog with `args`, its output captured.
class Tool : public vdtest::DbTest {
 protected:
  // `stdoutPath` empty: the output is captured; otherwise it goes there (e.g. /dev/full).
  Result Run(const std::vector<std::string>& args, const std::string& stdoutPath = std::string()) {
    // A run that hangs is ended, so that the test fails instead of waiting forever.
    std::string command = "timeout -k 5 " + std::to_string(m_timeLimit) + " " + m_runAs + Quote(VDCATALOG_PATH);
    for (const auto& a : args) command += " " + Quote(a);
    const std::string out = stdoutPath.empty() ? m_dir.File("stdout") : stdoutPath, err = m_dir.File("stderr");
    command += " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
    Result r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (stdoutPath.empty()) r.out = ReadBytes(out);
    r.err = ReadBytes(err);
    return r;
  }

  // Runs a command and checks its status and that its message (its output when it succeeds) holds `part`.
  ::testing::AssertionResult Says(const std::vector<std::string>& args, int status, const std::string& part) {
    const Result r = Run(args);
    const std::string& text = status == 0 ? r.out : r.err;
    if (r.status == status && text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << args[0] << " gave " << r.status << ": " << text;
  }

  // Runs a command that must succeed and reads its JSON output.
  nlohmann::json Json(const std::vector<std::string>& args) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return nlohmann::json::parse(r.out.empty() ? "null" : r.out);
  }

  // Adds the family IPE (h DOUBLE mm, n INTEGER, grade TEXT) to the catalog at `address`.
  void AddIpe(const std::string& address) {
    const Result family = Run({"add-family", address, "IPE", "--code", "I", "--column", "h:DOUBLE:mm", "--column",
                               "n:INTEGER", "--column", "grade:TEXT"});
    EXPECT_EQ(family.status, 0) << family.err;
  }

  // A new catalog with the family IPE and two patterns.
  std::string MakeCatalogAt(const std::string& address) {
    EXPECT_EQ(Run({"create", address, "--type", "Steel", "--editor", "tests"}).status, 0);
    AddIpe(address);
    EXPECT_EQ(Run({"set", address, "IPE", "IPE 200", "h=200", "n=3", "grade=S235"}).status, 0);
    EXPECT_EQ(Run({"set", address, "IPE", "IPE 220", "h=220"}).status, 0);
    return address;
  }
  std::string MakeCatalog() { return MakeCatalogAt(m_dir.File("cat.mdb")); }

  std::vector<std::string> Names(const std::string& address, const std::string& family) {
    std::vector<std::string> names;
    for (const auto& row : Json({"list", address, family, "--json"})) names.push_back(row["Name"]);
    return names;
  }

  int m_timeLimit = 600;  // seconds a run may take
  std::string m_runAs;    // a command the tool runs under (another user), with its trailing space

  // No temporary file of an export or a convert is left in the test's folder.
  void ExpectNoTemporaryFiles() {
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
      EXPECT_EQ(entry.path().filename().string().rfind(".vdcatalog", 0), std::string::npos) << entry.path();
  }
};

}  // namespace

// ---------------------------------------------------------------- the main commands on every engine

namespace {

// The main commands on a catalog file and on a server catalog: the same test, the catalog's address differs
// (CTest runs this suite on both engines).
class ToolOnEngine : public Tool {
 protected:
  // The address of a catalog not made yet: the tool makes the catalogs the test uses.
  std::string NewAddress() { return NewDbAddress("catalog" + std::to_string(++m_made) + ".mdb"); }

  int m_made = 0;
};

}  // namespace

TEST_F(ToolOnEngine, CreatesEditsAndReadsACatalog) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  EXPECT_EQ(Run({"create", catalog, "--type", "Again"}).status, 1);  // never over an existing catalog
  // The longest time limit accepted is one the server's statement timeout (milliseconds in an int) can hold.
  EXPECT_TRUE(Says({"--time-limit", "2147483", "list", catalog, "IPE"}, 0, "IPE 220"));
  const auto j = Json({"info", catalog, "--json"});
  EXPECT_EQ(j["type"], "Steel");
  EXPECT_EQ(j["read_only"], false);
  EXPECT_EQ(j["families"][0]["family"], "IPE");
  EXPECT_EQ(j["families"][0]["code"], "I");
  EXPECT_EQ(j["families"][0]["patterns"], 2);
  EXPECT_EQ(j["families"][0]["columns"][0]["unit"], "mm");

  const auto s = Json({"show", "--catalog", catalog, "ipe 200", "--json"});
  EXPECT_EQ(s["family"], "IPE");
  std::map<std::string, nlohmann::json> values;
  for (const auto& p : s["parameters"]) values[p["name"]] = p["value"];
  EXPECT_EQ(values["h"], 200.0);
  EXPECT_EQ(values["grade"], "S235");

  EXPECT_EQ(Run({"set", catalog, "IPE", "IPE 200", "grade=S355"}).status, 0);
  EXPECT_EQ(Run({"list", catalog, "IPE", "--where", "h > 210", "--json"}).out.find("IPE 200"), std::string::npos);
  EXPECT_EQ(Run({"rm", catalog, "IPE 220"}).status, 0);
  EXPECT_TRUE(Says({"rm", catalog, "IPE 220"}, 1, "did you mean IPE 200?"));
  EXPECT_EQ(Run({"export", catalog, "IPE", "--format", "csv"}).out, "Name,h [mm],n,grade\nIPE 200,200,3,S355\n");

  // A value given empty, and the columns not given, are missing: stored as NULL and shown as missing, never 0.
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 80", "h=", "grade=S235"}).status, 0);
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 600", "h=600"}).status, 0);
  EXPECT_EQ(Run({"export", catalog, "IPE", "--format", "csv"}).out,
            "Name,h [mm],n,grade\nIPE 80,,,S235\nIPE 200,200,3,S355\nIPE 600,600,,\n");  // in the order people read
  const auto rows = Json({"list", catalog, "IPE", "--json"});
  EXPECT_TRUE(rows[0]["h"].is_null() && rows[0]["n"].is_null() && rows[2]["grade"].is_null()) << rows.dump();
  const Result table = Run({"list", catalog, "IPE"});
  EXPECT_NE(table.out.find("IPE 600  600\n"), std::string::npos) << table.out;

  // show CATALOG NAME: the catalog's spelling of the family and columns, the missing as missing, and no GUID
  // made up for a family that stores none.
  const auto p = Json({"show", catalog, "ipe 80", "--json"});
  EXPECT_EQ(p["family"], "IPE");
  EXPECT_TRUE(p["guid"].is_null()) << p.dump();
  std::map<std::string, nlohmann::json> byName;
  for (const auto& parameter : p["parameters"]) byName[parameter["name"]] = parameter["value"];
  EXPECT_TRUE(byName.count("h") && byName["h"].is_null()) << p.dump();
  EXPECT_EQ(byName["grade"], "S235");
}

TEST_F(ToolOnEngine, ImportIsOneTransactionAndExportReadsItBack) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  const std::string csv = m_dir.File("rows.csv");
  std::ofstream(csv) << "Name,h,grade\n\"IPE 240\",240,\"S, 355\"\nIPE 270,wide,S235\nIPE 300,300,S275\n";
  EXPECT_TRUE(Says({"import", catalog, "IPE", csv}, 2, "rows.csv line 3"));
  EXPECT_EQ(Names(catalog, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220"}));

  Result r = Run({"import", catalog, "IPE", csv, "--keep-going"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Names(catalog, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220", "IPE 240", "IPE 300"}));

  const std::string exported = m_dir.File("out.csv");
  ASSERT_EQ(Run({"export", catalog, "IPE", "--format", "csv", "-o", exported}).status, 0);
  const std::string copy = NewAddress();
  ASSERT_EQ(Run({"create", copy, "--type", "Steel"}).status, 0);
  AddIpe(copy);
  r = Run({"import", copy, "IPE", exported});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"export", copy, "IPE", "--format", "csv"}).out, ReadBytes(exported));
  EXPECT_EQ(Json({"export", copy, "--format", "json"})["IPE"][2]["grade"], "S, 355");
}

TEST_F(ToolOnEngine, CsvExportGuardsFormulasAndImportGivesEveryTextBack) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  // Texts a spreadsheet would run, texts that only look guarded, and negative numbers, which stay numbers.
  const std::vector<std::string> texts = {"=1+1", "+x", "-y", "@SUM(A1)", "'q", "'", "'=a", "\tt", "-5", "a=b"};
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(Run({"set", catalog, "IPE", "P " + std::to_string(i), "h=-2.5", "n=-3", "grade=" + texts[i]}).status, 0);
  ASSERT_EQ(Run({"set", catalog, "IPE", "=cmd|' /C calc'!A0", "h=-1"}).status, 0);
  const std::string csv = m_dir.File("guarded.csv");
  ASSERT_EQ(Run({"export", catalog, "IPE", "--format", "csv", "-o", csv}).status, 0);
  const std::string text = ReadBytes(csv);
  for (const char* part : {"P 0,-2.5,-3,'=1+1\n", "P 4,-2.5,-3,''q\n", "P 8,-2.5,-3,'-5\n", "P 9,-2.5,-3,a=b\n",
                           "'=cmd|' /C calc'!A0,-1,,\n", "P 5,-2.5,-3,''\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;

  const std::string copy = NewAddress();
  ASSERT_EQ(Run({"create", copy, "--type", "Steel"}).status, 0);
  AddIpe(copy);
  const Result r = Run({"import", copy, "IPE", csv});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"export", copy, "--format", "json"}).out, Run({"export", catalog, "--format", "json"}).out);
  // A hand-written apostrophe before anything else is data, and stays.
  std::ofstream(csv) << "Name,grade\n'x,'plain\n";
  ASSERT_EQ(Run({"import", copy, "IPE", csv}).status, 0);
  EXPECT_EQ(Json({"show", copy, "'x", "--json"})["parameters"][2]["value"], "'plain");
}

TEST_F(ToolOnEngine, ConvertsBetweenFilesAndServersAndLinksToAServerCatalog) {
  // A file catalog copied to the engine's catalog, and back to a file: every row and value arrives.
  const std::string file = MakeCatalogAt(m_dir.File("source.mdb"));
  ASSERT_EQ(Run({"alias", file, "add", "IPE200X", "IPE 200"}).status, 0);
  // A table of another program's whose name column is spelt otherwise: its index follows that spelling.
  vdtest::ExecSql(file, "CREATE TABLE Plates (NAME TEXT, t DOUBLE); INSERT INTO Plates VALUES ('PL 10', 10)");
  const std::string expected = Run({"export", file, "--format", "json"}).out;
  const std::string target = NewAddress();
  Result r = Run({"convert", file, target});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"export", target, "--format", "json"}).out, expected);
  // The aliases arrive with the catalog, still one row each, and still refuse a second use of their spelling.
  EXPECT_TRUE(Says({"show", target, "ipe 200 x"}, 0, "IPE 200 (alias IPE200X)"));
  EXPECT_EQ(Run({"alias", target, "add", "IPE 200X", "IPE 220"}).status, 1);
  EXPECT_EQ(Run({"convert", file, target}).status, 1);  // never over an existing catalog
  const std::string back = m_dir.File("back.mdb");
  r = Run({"convert", target, back});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"export", back, "--format", "json"}).out, expected);
  EXPECT_EQ(Run({"set", target, "IPE", "IPE 80", "h=80"}).status, 0);  // the copy is writable

  // A convert that fails leaves no catalog behind, not even an empty one that would refuse the next convert.
  const std::string bad = m_dir.File("bad.db");
  vdtest::ExecSql(bad, "CREATE TABLE good(x); INSERT INTO good VALUES(1); CREATE TABLE \"a]b\"(x)");
  const std::string second = NewAddress();
  EXPECT_EQ(Run({"convert", bad, second}).status, 2);
  EXPECT_EQ(Run({"info", second}).status, 2);
  vdtest::ExecSql(bad, "DROP TABLE \"a]b\"");
  ExpectNoTemporaryFiles();
  EXPECT_TRUE(Says({"convert", bad, second}, 0, "1 table, 1 row"));

  const std::string link = m_dir.File("steel.vdlink");
  if (!OnServer()) {
    EXPECT_TRUE(Says({"link", link, file}, 2, "not a server address"));
    return;
  }
  // A link is written only to a catalog that opens, never with a password, and then serves every command.
  const std::string base = vdtest::ServerBase();
  const std::string missing = base + (base.find('?') == std::string::npos ? "?" : "&") + "catalog=vdtest_none";
  r = Run({"link", link, missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(access(link.c_str(), F_OK), 0);
  r = Run({"link", link, "postgresql://someone:secret@localhost/db?catalog=x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("password"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  // A new link is made as any new file is: under umask 077 nobody else may read it.
  const mode_t mask = umask(077);
  r = Run({"link", link, target});
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadBytes(link).rfind("# vdpattern catalog link\n", 0), 0u);
  EXPECT_EQ(Run({"set", link, "IPE", "IPE 100", "h=100"}).status, 0);
  EXPECT_EQ(Run({"show", "--catalog", link, "IPE 100"}).status, 0);
  EXPECT_EQ(Names(link, "IPE"), (std::vector<std::string>{"IPE 80", "IPE 100", "IPE 200", "IPE 220"}));
  EXPECT_EQ(Run({"create", link, "--type", "x"}).status, 1);

  // A link is named after the catalog it reaches, as the address is: two ways to one catalog are one name, and
  // the second is refused with that name rather than attached as a second catalog.
  const std::string hollow = m_dir.File("hollow.link");
  ASSERT_EQ(Run({"link", hollow, target}).status, 0);
  const std::string schema = Json({"show", "--catalog", target, "IPE 100", "--json"})["catalog"];
  EXPECT_FALSE(schema.empty());
  EXPECT_EQ(Json({"show", "--catalog", hollow, "IPE 100", "--json"})["catalog"], schema);
  EXPECT_EQ(Json({"families", hollow, "--json"})[0]["catalog"], schema);
  for (const auto& pair : {std::pair{link, hollow}, std::pair{hollow, target}}) {
    EXPECT_TRUE(Says({"show", "--catalog", pair.first, "--catalog", pair.second, "IPE 100"}, 2,
                     "its catalog is named \"" + schema + "\", as that of"));
  }
}

// An import on a server costs a few round trips whatever its size, counted through a relay as a network would
// see them (the connection's start and end included); its change records are numbered on from the last one, and
// a writer that holds the lock makes it give up once, saying so, with nothing written.
TEST_F(ToolOnEngine, AServerImportIsAFewRoundTripsAndKeepsTheWriteLock) {
  if (!OnServer()) GTEST_SKIP() << "server connections only";
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  if (!host || host[0] != '/') GTEST_SKIP() << "the relay stands in front of the server's Unix socket";
  // A catalog without a history, as an older program made it: the import makes its change table.
  const std::string catalog = NewAddress();
  {
    CVdDatabase::CreateDatabase(CString(VdFromUtf8(catalog).c_str()));
    CVdDatabase db;
    db.Open(CString(VdFromUtf8(catalog).c_str()));
    for (const wchar_t* sql :
         {L"CREATE TABLE Definition (def_name TEXT, def_version INTEGER, def_lastUpdate TEXT, def_editorName TEXT)",
          L"INSERT INTO Definition VALUES ('T', 1, '2001/01/01', 't')",
          L"CREATE TABLE FamilyDescription (Name TEXT, FamilyCode TEXT, Description TEXT)",
          L"INSERT INTO FamilyDescription VALUES ('IMP', 'K', 'imported')", L"CREATE TABLE Units (Family TEXT, h TEXT)",
          L"INSERT INTO Units VALUES ('IMP', 'mm')", L"CREATE TABLE [IMP] (Name VARCHAR(50), h DOUBLE)",
          L"CREATE UNIQUE INDEX [IMP_Name] ON [IMP] (Name)"})
      db.ExecuteSQL(sql);
  }
  benchrelay::Relay relay(std::string(host) + "/.s.PGSQL." + (port ? port : "5432"), "", 0,
                          std::chrono::microseconds(0));
  const std::string relayed =
      "postgresql://127.0.0.1:" + std::to_string(relay.port()) + "/" + catalog.substr(std::strlen("postgresql:///"));
  const auto rows = [&](const std::string& name, int first, int count) {
    const std::string csv = m_dir.File(name);
    std::ofstream out(csv);
    out << "Name,h\n";
    for (int k = first; k < first + count; ++k) out << "I " << k << "," << k << "\n";
    return csv;
  };
  CVdDatabase db;
  db.Open(CString(VdFromUtf8(catalog).c_str()));
  // Into the empty family: the SSL request, the start, the opening, the write of 2,000 rows with its change
  // records and the table it makes for them, the commit.
  relay.Reset();
  Result r = Run({"import", relayed, "IMP", rows("first.csv", 0, 2000)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(relay.Get().roundTrips, 11);
  // Into a family that holds rows: the names are looked up, the last number read.
  relay.Reset();
  r = Run({"import", relayed, "IMP", rows("second.csv", 2000, 2000)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(relay.Get().roundTrips, 13);
  EXPECT_EQ(Column(db, L"SELECT count(*) FROM [IMP]"), "4000");
  EXPECT_EQ(Column(db, L"SELECT count(*) || ' ' || min(seq) || ' ' || max(seq) FROM [vd_change]"), "4000 1 4000");
  EXPECT_EQ(Column(db, L"SELECT [seq] FROM [vd_change] WHERE [name] = 'I 2000'"), "2001");

  // Another writer holds the lock: the import gives up once, with the reason, and writes nothing.
  CVdDatabase holder;
  holder.Open(CString(VdFromUtf8(catalog).c_str()));
  ASSERT_TRUE(holder.BeginTrans());
  r = Run({"--lock-timeout", "0", "import", relayed, "IMP", rows("third.csv", 5000, 10)});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::size_t said = r.err.find("gave up waiting");
  EXPECT_NE(said, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("gave up waiting", said + 1), std::string::npos) << r.err;
  holder.Rollback();
  EXPECT_EQ(Column(db, L"SELECT count(*) FROM [IMP]"), "4000");
  EXPECT_EQ(Column(db, L"SELECT count(*) FROM [vd_change]"), "4000");
  // Once it is free, the same file goes in.
  EXPECT_EQ(Run({"import", relayed, "IMP", m_dir.File("third.csv")}).status, 0);
  EXPECT_EQ(Column(db, L"SELECT count(*) || ' ' || max(seq) FROM [vd_change]"), "4010 4010");
}

TEST_F(ToolOnEngine, AServerWriteThatLosesItsConnectionOrFailsLeavesNothing) {
  if (!OnServer()) GTEST_SKIP() << "server connections only";
  const std::string catalog = MakeCatalogAt(NewAddress());
  const std::string csv = m_dir.File("many.csv");
  {
    std::ofstream rows(csv);
    rows << "Name,h\n";
    for (int k = 0; k < 40000; ++k) rows << "X" << k << "," << k << "\n";
  }
  // The import's connection is ended by the server once its transaction has written (it has a transaction id
  // then): its rows go in several batches, so the transaction is seen between them.
  std::string ended;
  std::thread killer([&] {
    CVdDatabase watcher;
    watcher.Open(CString(VdFromUtf8(catalog).c_str()));
    for (int wait = 0; wait < 6000 && ended != "1"; ++wait) {
      ended =
          Column(watcher,
                 L"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
                 L"AND pid <> pg_backend_pid() AND backend_xid IS NOT NULL");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Result r = Run({"import", catalog, "IPE", csv, "--keep-going"});
  killer.join();
  ASSERT_EQ(ended, "1") << "the import was not seen in a transaction";
  EXPECT_EQ(r.status, 2) << r.err;  // a database failure
  EXPECT_NE(r.err.find("the connection to the server was lost; nothing was imported"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("imported"), std::string::npos) << r.out;
  EXPECT_EQ(Names(catalog, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220"}));

  // A part of the history that the server refuses, sent while the rows go on, undoes the import and says why.
  {
    CVdDatabase owner;
    owner.Open(CString(VdFromUtf8(catalog).c_str()));
    owner.ExecuteSQL(L"ALTER TABLE [vd_history] ADD CONSTRAINT [no_x4500] CHECK ([name] <> 'X4500')");
  }
  const Result refused = Run({"import", catalog, "IPE", csv});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("no_x4500"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing was imported"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("connection"), std::string::npos) << refused.err;
  EXPECT_EQ(Names(catalog, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220"}));
  EXPECT_TRUE(Says({"set", catalog, "IPE", "X4500", "h=1"}, 2, "no_x4500"));  // a single write's record too
  EXPECT_EQ(Names(catalog, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220"}));

  // A convert that fails half way, into a catalog whose name the tool cannot bracket, leaves no schema.
  const std::string bad = m_dir.File("bad.db");
  vdtest::ExecSql(bad, "CREATE TABLE good(x); INSERT INTO good VALUES(1); CREATE TABLE \"a]b\"(x)");
  const std::string odd = catalog.substr(0, catalog.find("?catalog=")) + "?catalog=q]z";
  EXPECT_EQ(Run({"convert", bad, odd}).status, 2);
  EXPECT_TRUE(Says({"info", odd}, 2, "does not exist"));
  vdtest::ExecSql(bad, "DROP TABLE \"a]b\"");
  EXPECT_TRUE(Says({"convert", bad, odd}, 0, "1 table, 1 row"));

  // A convert killed half way (SIGKILL: nothing of the tool runs after it) leaves no schema either.
  const std::string big = m_dir.File("big.db");
  vdtest::ExecSql(
      big,
      "CREATE TABLE big(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
      "INSERT INTO big SELECT i FROM c");
  const std::string target = NewAddress();
  const pid_t convert = fork();
  ASSERT_GE(convert, 0);
  if (convert == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(VDCATALOG_PATH, VDCATALOG_PATH, "convert", big.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  CVdDatabase watcher;
  watcher.Open(CString(VdFromUtf8(catalog).c_str()));
  std::string copying;
  // Copying: its transaction has written (it has a transaction id), however fast the machine.
  for (int wait = 0; wait < 6000 && copying != "1"; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    copying = Column(watcher,
                     L"SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                     L"pg_backend_pid() AND backend_xid IS NOT NULL");
  }
  kill(convert, SIGKILL);
  int raw = 0;
  waitpid(convert, &raw, 0);
  ASSERT_EQ(copying, "1") << "the convert was not seen copying";
  EXPECT_TRUE(WIFSIGNALED(raw)) << "the convert ended before it was killed";
  EXPECT_TRUE(Says({"info", target}, 2, "does not exist"));
  EXPECT_TRUE(Says({"convert", bad, target}, 0, "1 table, 1 row"));
}

TEST_F(ToolOnEngine, ValuesAndPatternsMeanTheSameOnEveryEngine) {
  const std::string catalog = NewAddress();
  ASSERT_EQ(Run({"create", catalog, "--type", "Steel"}).status, 0);
  ASSERT_EQ(Run({"add-family", catalog, "L", "--code", "L", "--column", "b:BYTE", "--column", "s:SMALLINT", "--column",
                 "g:BIGINT", "--column", "t:TEXT(5)"})
                .status,
            0);
  // What one engine would keep and the other refuse is refused by both, naming the column and the limit.
  EXPECT_TRUE(Says({"set", catalog, "L", "x", "b=256"}, 2, "0 to 255"));
  EXPECT_TRUE(Says({"set", catalog, "L", "x", "s=40000"}, 2, "-32768 to 32767"));
  EXPECT_TRUE(Says({"set", catalog, "L", "x", "t=abcdef"}, 2, "at most 5 characters"));
  EXPECT_TRUE(Says({"set", catalog, "L", "x", "g=9223372036854775808"}, 2, "64-bit range"));
  const std::string csv = m_dir.File("rows.csv");
  std::ofstream(csv) << "Name,b,t\nok,1,abc\nbad,1,abcdef\n";
  EXPECT_EQ(Run({"import", catalog, "L", csv}).status, 2);
  EXPECT_TRUE(Names(catalog, "L").empty());
  // A BIGINT takes the 64-bit range, exactly.
  ASSERT_EQ(Run({"set", catalog, "L", "x", "b=255", "s=-32768", "g=4294967296", "t=abcde"}).status, 0);
  ASSERT_EQ(Run({"set", catalog, "L", "y", "g=9223372036854775807"}).status, 0);
  ASSERT_EQ(Run({"set", catalog, "L", "x\\", "g=-9007199254740993"}).status, 0);
  ASSERT_EQ(Run({"set", catalog, "L", "IPE\\200", "g=1"}).status, 0);
  EXPECT_EQ(Run({"export", catalog, "L", "--format", "csv"}).out,
            "Name,b,s,g,t\nIPE\\200,,,1,\nx,255,-32768,4294967296,abcde\nx\\,,,-9007199254740993,\n"
            "y,,,9223372036854775807,\n");
  const auto rows = Json({"export", catalog, "L", "--format", "json"})["L"];
  EXPECT_EQ(rows[3]["g"], INT64_MAX) << rows.dump();
  EXPECT_EQ(rows[2]["g"], -9007199254740993LL) << rows.dump();

  // A backslash in a pattern is only itself.
  for (const auto& [like, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"x\\", {"x\\"}}, {"IPE\\%", {"IPE\\200"}}, {"x_", {"x\\"}}, {"%\\%", {"IPE\\200", "x\\"}}}) {
    const Result r = Run({"list", catalog, "L", "--like", like, "--json"});
    ASSERT_EQ(r.status, 0) << like << ": " << r.err;
    std::vector<std::string> got;
    for (const auto& row : nlohmann::json::parse(r.out)) got.push_back(row["Name"]);
    EXPECT_EQ(got, names) << like;
  }
}

TEST_F(ToolOnEngine, AFamilyAndItsColumnMayShareANameInAnotherCase) {
  const std::string catalog = NewAddress();
  ASSERT_EQ(Run({"create", catalog, "--type", "Steel"}).status, 0);
  // A server spells names exactly: the table T and its column t must each be written as themselves.
  for (const char* family : {"T", "q"}) {
    const std::string column = family == std::string("T") ? "t" : "Q";
    ASSERT_EQ(Run({"add-family", catalog, family, "--code", family, "--column", column + ":TEXT"}).status, 0);
    ASSERT_TRUE(Says({"set", catalog, family, "x1", column + "=abc"}, 0, "added x1")) << family;
    ASSERT_EQ(Run({"set", catalog, family, "x1", column + "=def"}).status, 0) << family;
    EXPECT_EQ(Run({"export", catalog, family, "--format", "csv"}).out, "Name," + column + "\nx1,def\n") << family;
  }
}

TEST_F(ToolOnEngine, BadArgumentsAreToldInTheUsersTermsNeverAsTheEnginesStatement) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"max", catalog, "IPE", "hh", "Name", "IPE 200"}, 1, "no column \"hh\" in family IPE; did you mean h?"},
      {{"max", catalog, "IPE", "h", "Nme", "IPE 200"}, 1, "no column \"Nme\" in family IPE; did you mean Name?"},
      {{"max", catalog, "IPEE", "h", "Name", "IPE 200"}, 1, "no family \"IPEE\""},
      {{"set", catalog, "IPE", "IPE 200", "grde=S355"}, 2, "no column \"grde\" in the family; did you mean grade?"},
      {{"list", catalog, "IPE", "--where", "h <"},
       2,
       "the condition \"h <\" cannot be used: it is incomplete after \"<\""},
      {{"list", catalog, "IPE", "--where", "hh < 3"}, 2, "no column \"hh\" in the family; did you mean h?"},
      {{"list", catalog, "IPE", "--where", "h > 1 AND"}, 2, "it is incomplete after \"AND\""},
      {{"list", catalog, "IPE", "--where", "h h"}, 2, "\"h\" cannot follow \"h\""},
      {{"list", catalog, "IPE", "--where", "h IN 3"}, 2, "\"3\" cannot follow \"IN\""},
      {{"list", catalog, "IPE", "--where", "= 3"}, 2, "it cannot begin with \"=\""},
      {{"list", catalog, "IPE", "--where", "h BETWEEN 1 OR 2"}, 2, "\"OR\" cannot follow \"1\""},
      {{"list", catalog, "IPE", "--where", "length(h, n) > 1"}, 2, "the function LENGTH takes one value, not 2"},
      {{"list", catalog, "IPE", "--where", "iif(h > 1, 2) = 2"}, 2, "the function IIF takes three values, not 2"},
      {{"list", catalog, "IPE", "--where", "h NOT 3"}, 2, "\"3\" cannot follow \"NOT\""},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (const char* engine : {"SELECT", "syntax error", "statement", "no such"}) {
      EXPECT_EQ(r.err.find(engine), std::string::npos) << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // What the grammar reads, the engines read alike: precedence, IS NOT NULL, NOT BETWEEN, a negative value.
  const Result r = Run({"list", catalog, "IPE", "--json", "--where",
                        "NOT h NOT BETWEEN 100 AND -(-210) AND (grade IS NOT NULL OR h * 2 >= 440) OR n = 7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 1u) << r.out;
}

TEST_F(ToolOnEngine, FamiliesBeyondTheEnginesLimitsAreRefusedBeforeAnythingIsMade) {
  const std::string catalog = NewAddress();
  ASSERT_EQ(Run({"create", catalog, "--type", "Steel"}).status, 0);
  // The most columns a family can have with its Name, then one more.
  const std::size_t most = OnServer() ? 1599 : 1999;
  std::vector<std::string> args{"add-family", catalog, "Wide", "--code", "W"};
  for (std::size_t k = 1; k < most; ++k) args.insert(args.end(), {"--column", "c" + std::to_string(k) + ":INTEGER"});
  ASSERT_TRUE(Says(args, 0, std::to_string(most) + " columns"));
  EXPECT_EQ(Run({"set", catalog, "Wide", "w1", "c" + std::to_string(most - 1) + "=5"}).status, 0);
  args[2] = "Wider";
  args.insert(args.end(), {"--column", "one_more:INTEGER"});
  EXPECT_TRUE(Says(args, 2, "at most " + std::to_string(most)));
  EXPECT_TRUE(Says({"info", catalog}, 0, "Wide"));
  EXPECT_EQ(Run({"info", catalog}).out.find("Wider"), std::string::npos);

  // Names a server would cut, and the name of its hidden row identity, are refused there only.
  const std::string longest(63, 'n'), tooLong(64, 'n');
  EXPECT_EQ(Run({"add-family", catalog, "N1", "--code", "N", "--column", longest + ":TEXT"}).status, 0);
  EXPECT_EQ(Run({"add-family", catalog, "N2", "--code", "N", "--column", tooLong + ":TEXT"}).status,
            OnServer() ? 2 : 0);
  EXPECT_EQ(Run({"add-family", catalog, tooLong, "--code", "N"}).status, OnServer() ? 2 : 0);
  EXPECT_EQ(Run({"add-family", catalog, "R", "--code", "R", "--column", "vd_row:TEXT"}).status, OnServer() ? 2 : 0);

  // A table with columns named like the file engine's row id converts; one with the server's is refused there
  // up front, leaving nothing.
  const std::string source = MakeCatalogAt(m_dir.File("odd.mdb"));
  vdtest::ExecSql(source,
                  "CREATE TABLE Odd (Name TEXT, _rowid_ TEXT, rowid INTEGER); INSERT INTO Odd VALUES ('a', 'x', 7);"
                  "INSERT INTO FamilyDescription (Name, FamilyCode) VALUES ('Odd', 'O');");
  const std::string copy = NewAddress();
  ASSERT_EQ(Run({"convert", source, copy}).status, 0);
  EXPECT_EQ(Run({"export", copy, "Odd", "--format", "csv"}).out, "Name,_rowid_,rowid\na,x,7\n");
  EXPECT_EQ(Run({"set", copy, "Odd", "b", "_rowid_=y"}).status, 0);  // and stays writable
  vdtest::ExecSql(source, "CREATE TABLE Hidden (Name TEXT, vd_row INTEGER); INSERT INTO Hidden VALUES ('b', 1);");
  const std::string second = NewAddress();
  const Result r = Run({"convert", source, second});
  EXPECT_EQ(r.status, OnServer() ? 2 : 0) << r.err;
  if (OnServer()) {
    EXPECT_NE(r.err.find("vd_row"), std::string::npos) << r.err;
    EXPECT_EQ(Run({"info", second}).status, 2);
  }
}

// ---------------------------------------------------------------- one engine

TEST_F(Tool, BuildsReadsAndEditsACatalog) {
  const std::string file = MakeCatalog();
  // A name with a unit and the host in millimetres: found, converted, shown under the name asked for.
  const auto s = Json({"show", "--catalog", file, "IPE 200 mm", "--metrics", "1000", "--json"});
  EXPECT_EQ(s["name"], "IPE 200 mm");
  bool sawHeight = false;
  for (const auto& p : s["parameters"])
    if (p["name"] == "h") {
      sawHeight = true;
      EXPECT_EQ(p["value"], 200.0);
      EXPECT_EQ(p["host_value"], 200.0);  // mm in a millimetre host
    }
  EXPECT_TRUE(sawHeight);
  // A conversion's rounding stays out of host values: 200 mm is 2e-07 in a host counting in 1,000 km, not the
  // product's 1.9999999999999996e-07.
  EXPECT_TRUE(Says({"show", "--catalog", file, "IPE 200", "--metrics", "1e-6"}, 0, "  2e-07\n"));
  const auto small = Json({"show", "--catalog", file, "IPE 200", "--metrics", "1e-6", "--json"});
  for (const auto& p : small["parameters"])
    if (p["name"] == "h") {
      EXPECT_EQ(p["host_value"], 2e-07);
    }

  // Several catalogs after --catalog, searched in order; a GUID the family stores is the one shown. The second
  // name looks like a URI that would open a memory database: it is a file name all the same.
  const std::string second = m_dir.File("file:second.mdb?mode=memory");
  ASSERT_EQ(Run({"create", second, "--type", "Steel"}).status, 0);
  ASSERT_EQ(Run({"add-family", second, "P", "--code", "P", "--column", "GUID:TEXT"}).status, 0);
  const std::string guid = "{11111111-2222-3333-4444-555555555555}";
  ASSERT_EQ(Run({"set", second, "P", "P 1", "GUID=" + guid}).status, 0);
  EXPECT_EQ(Run({"show", "--catalog", file, second, "IPE 200"}).status, 0);
  EXPECT_EQ(Json({"show", "--catalog", file, second, "P 1", "--json"})["guid"], guid);
  EXPECT_EQ(Json({"max", file, "IPE", "h", "Name", "nothing", "--json"})["value"], 220.0);
}

TEST_F(Tool, BadInputGetsAClearMessageAndStatusAndChangesNothing) {
  const std::string file = MakeCatalog();
  const std::string before = ReadBytes(file);
  vdtest::ExecSql(m_dir.File("plain.db"), "CREATE TABLE t(x)");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"info", m_dir.File("missing.mdb")}, 2, "missing.mdb"},
      {{"list", file, "HEB"}, 1, "no family \"HEB\""},
      {{"set", file, "IPE", "IPE 200", "h=tall"}, 2, "does not fit column h"},
      {{"set", file, "IPE", "IPE 200", "n=2.5"}, 2, ""},
      {{"set", file, "IPE", "IPE 200", "depth=3"}, 2, "no column \"depth\""},
      {{"add-family", file, "IPE", "--code", "I"}, 1, ""},
      {{"add-family", file, "X", "--code", "X", "--column", "h:WEIRD"}, 2, ""},
      {{"list", file}, 2, ""},  // usage
      {{"show", "--catalog", file, "IPE 210"}, 1, "did you mean IPE 200 or IPE 220?"},
      // Messages say what is wrong in the tool's own words.
      {{"info", m_dir.File("plain.db")}, 2, "plain.db is not a catalog: it has no readable"},
      {{"create", m_dir.File("no/such.mdb"), "--type", "T"}, 2, "such.mdb: No such file or directory"},
      {{"set", file, "IPE", "IPE 200", "h=1e400"}, 2, "out of the range of a double"},
      {{"set", file, "IPE", "IPE 200", "h=1e4x"}, 2, "not a number"},
      {{"shwo", file, "IPE 200"}, 2, "unknown command \"shwo\"; did you mean \"show\"?"},
      {{"show", "IPE 200"}, 2, "show needs a catalog"},
      {{"import", file, "IPE", m_dir.File("nothere.csv")}, 2, "nothere.csv: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Select"), std::string::npos) << "a raw statement in the message: " << r.err;
  }
  EXPECT_EQ(ReadBytes(file), before);
}

TEST_F(Tool, TyposOfFamiliesOptionsAndNamesGetTheNearestRealOne) {
  const std::string file = MakeCatalog();
  for (const char* family : {"HEB", "L", "U"})
    ASSERT_EQ(Run({"add-family", file, family, "--code", family, "--column", "h:DOUBLE"}).status, 0);
  for (const auto& [family, name] : std::vector<std::pair<std::string, std::string>>{
           {"HEB", "HEB 300"}, {"L", "L 50x50x5"}, {"L", "L 50x50x6"}, {"U", "U 50x25"}})
    ASSERT_EQ(Run({"set", file, family, name, "h=1"}).status, 0);
  ASSERT_EQ(Run({"alias", file, "add", "HE 300 B", "HEB 300"}).status, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string never;  // what the message must not say
  } cases[] = {
      // A name in another family than the one asked for is placed, not suggested to itself.
      {{"show", file, "HEB 300", "--family", "IPE"}, 1, "not found in family IPE; it is in family HEB", "mean"},
      {{"show", file, "IPE 200", "--family", "IPEE"}, 1, "no family \"IPEE\" in " + file + "; did you mean IPE?", ""},
      {{"rm", file, "IPE 200", "--family", "NOFAM"}, 1, "no family \"NOFAM\"", "removed"},
      {{"list", file, "IPEE"}, 1, "did you mean IPE?", ""},
      {{"list", file, "IPE", "--lik", "IPE%"}, 2, "unknown option \"--lik\" for list; did you mean \"--like\"?", ""},
      {{"list", file, "IPE", "--metric", "1000"}, 2, "\"--metrics\" is an option of show", ""},
      {{"show", file, "IPE 200", "--metric=1000"}, 2, "did you mean \"--metrics\"?", ""},
      // Names: the kind of section and the numbers kept weigh more than a short edit; aliases are spellings.
      {{"show", file, "L 50x5"}, 1, "did you mean L 50x50x5 or L 50x50x6?", "U 50x25"},
      {{"show", file, "HE 300 C"}, 1, "did you mean HEB 300?", ""},
  };
  // Global options go before or after the command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--time-limit", "5", "list", file, "IPE"},
                                                                {"list", file, "IPE", "--time-limit", "5"},
                                                                {"list", file, "IPE", "--time-limit=5"}})
    EXPECT_TRUE(Says(args, 0, "IPE 200"));
  EXPECT_TRUE(Says({"list", file, "IPE", "--time-limit", "-1"}, 2, "whole seconds"));
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (!c.never.empty()) {
      EXPECT_EQ(r.err.find(c.never), std::string::npos) << r.err;
    }
  }
}

TEST_F(Tool, MessagesStayShortHidePasswordsAndHelpListsWhatIsAccepted) {
  const std::string file = MakeCatalog();
  // Rows that would all fail for the same reason stop the import at once.
  const std::string csv = m_dir.File("rows.csv");
  std::ofstream(csv) << "Name,h\nA,1\nB,2\n";
  chmod(file.c_str(), 0444);
  const Result readOnly = Run({"import", file, "IPE", csv, "--keep-going"});
  chmod(file.c_str(), 0644);
  EXPECT_EQ(readOnly.status, 2);
  EXPECT_NE(readOnly.err.find("read-only; nothing was imported"), std::string::npos) << readOnly.err;
  EXPECT_EQ(std::count(readOnly.err.begin(), readOnly.err.end(), '\n'), 1) << readOnly.err;
  vdtest::ExecSql(file, "CREATE TRIGGER no_rows BEFORE INSERT ON IPE BEGIN SELECT RAISE(ABORT, 'closed'); END");
  std::ofstream(csv) << "Name,h\nA,1\nB,2\nC,3\nD,4\nE,5\n";
  const Result refused = Run({"import", file, "IPE", csv, "--keep-going"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("refuses every row for the same reason"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("line 4"), std::string::npos) << refused.err;
  vdtest::ExecSql(file, "DROP TRIGGER no_rows");

  // A password given in an address is never shown, whatever message names the address.
  for (const char* address :
       {"postgresql://someone:secret@127.0.0.1:1/db?catalog=x", "host=127.0.0.1 port=1 password=secret catalog=x"}) {
    const Result r = Run({"info", address});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("***"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  const Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("vdcatalog ", 0), 0u) << version.out;

  // The result of add-family names its columns, and every type and unit its help lists is one it accepts.
  EXPECT_TRUE(Says({"add-family", file, "HEA", "--code", "H", "--column", "h:DOUBLE:mm"}, 0, "2 columns: Name, h"));
  const std::string help = Run({"add-family", "--help"}).out;
  const std::size_t types = help.find("Column types:");
  ASSERT_NE(types, std::string::npos) << help;
  int made = 0;
  const auto accepts = [&](const std::string& listed, const std::string& column) {
    EXPECT_NE(help.find(listed, types), std::string::npos) << listed;
    EXPECT_TRUE(Says({"add-family", file, "T" + std::to_string(++made), "--code", "T", "--column", column}, 0, ""));
  };
  for (const std::string type : {"INTEGER", "BIGINT", "SMALLINT", "BYTE", "DOUBLE", "SINGLE", "DECIMAL", "CURRENCY",
                                 "TEXT", "TEXT(20)", "MEMO", "BIT", "DATETIME", "DATE", "LONGBINARY"})
    accepts(type.substr(0, type.find('(')), "c:" + type);
  for (const std::string unit : {"mm", "cm", "m", "in", "kg", "kg/m", "mm2", "cm4"}) accepts(unit, "c:DOUBLE:" + unit);
}

TEST_F(Tool, TablesLineUpWideCharacters) {
  const std::string file = MakeCatalog();
  ASSERT_EQ(Run({"set", file, "IPE", "鋼材 1", "h=1"}).status, 0);  // two characters of two columns each
  const Result r = Run({"list", file, "IPE", "--like", "%1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name    h  n  grade\n"
            "------  -  -  -----\n"
            "鋼材 1  1\n");
}

TEST_F(Tool, ConvertKeepsEveryDigitOfAccessDecimalsAndDates) {
  const std::string source = std::string(VDPATTERN_ACCESS_DIR) + "/V2010_calcFieldTestV2010.accdb";
  VDTEST_REQUIRE_SAMPLE(source);
  const std::string copy = m_dir.File("calc.db");
  const Result r = Run({"convert", source, copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vdtest::QueryText(copy, "SELECT BigNumTest || ' ' || Popularity FROM Table1 WHERE ID = 1"),
            "56505085819.424791296572280180 50.325000");

  // Extended dates keep their 100 ns and their early years.
  const std::string dates = m_dir.File("dates.db");
  ASSERT_EQ(Run({"convert", std::string(VDPATTERN_ACCESS_DIR) + "/V2019_extDateTestV2019.accdb", dates}).status, 0);
  EXPECT_EQ(vdtest::QueryText(dates, "SELECT group_concat(DateExt, '|') FROM Table1 WHERE DateExt LIKE '%.%'"),
            "2021-06-14 22:45:12.3456789|0100-06-14 12:45:00.1234567");
}

TEST_F(Tool, ConvertCopiesEveryTableAndRowIntoAWritableFile) {
  const std::string sample = VDPATTERN_NWIND_MDB;
  VDTEST_REQUIRE_SAMPLE(sample);
  const std::string copy = m_dir.File("nwind.db");
  const Result r = Run({"convert", sample, copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"convert", sample, copy}).status, 1);  // never over an existing file

  CVdDatabase from, to;
  from.Open(CString(sample.c_str()), 0, 1);
  to.Open(CString(copy.c_str()), 0, 0);
  EXPECT_TRUE(to.CanUpdate());
  std::vector<std::wstring> tables;
  for (unsigned int i = 0; i < static_cast<unsigned int>(from.GetTableDefCount()); ++i) {
    CVdODBCTableDefInfo info;
    from.GetTableDefInfo(i, info);
    if (!(info.m_lAttributes & VD_TABLEDEF_SYSTEM)) tables.push_back(info.m_strName.str());
  }
  ASSERT_FALSE(tables.empty());
  for (const std::wstring& table : tables) {
    CVdRecordset a(&from), b(&to);
    a.Open(0, table.c_str(), 0);
    b.Open(0, table.c_str(), 0);
    ASSERT_EQ(a.GetRecordCount(), b.GetRecordCount()) << CString(table.c_str()).ToUtf8();
    ASSERT_EQ(a.GetODBCFieldCount(), b.GetODBCFieldCount());
    for (; !a.IsEOF(); a.MoveNext(), b.MoveNext())
      for (short c = 0; c < a.GetODBCFieldCount(); ++c) {
        CDBVariant x, y;
        a.GetFieldValue(c, x);
        b.GetFieldValue(c, y);
        ASSERT_EQ(DBV_BSTRAll(&x), DBV_BSTRAll(&y)) << CString(table.c_str()).ToUtf8() << " column " << c;
      }
  }
}

TEST_F(Tool, TableNamesFromAFileAreNamesNeverStatements) {
  const std::string file = MakeCatalog();
  const std::string escaped = m_dir.File("escaped.db");
  vdtest::ExecSql(file, "CREATE TABLE Victim(Name TEXT, v INTEGER); INSERT INTO Victim VALUES('keep', 1)");
  const std::vector<std::string> hostile = {"DELETE FROM Victim",
                                            "ATTACH '" + escaped + "' AS v",
                                            "VACUUM INTO '" + escaped + "'",
                                            "Drop Table Victim",
                                            "Analyze",
                                            "Begin",
                                            "Select",
                                            "Values",
                                            "1e5",
                                            " x",
                                            "*"};
  auto doubled = [](const std::string& text, char quote) {
    std::string out;
    for (char c : text) out += c == quote ? std::string(2, c) : std::string(1, c);
    return out;
  };
  for (const std::string& name : hostile) {
    const std::string table = "\"" + doubled(name, '"') + "\"";
    vdtest::ExecSql(file, "CREATE TABLE " + table + " (Name TEXT, h DOUBLE); INSERT INTO " + table + " VALUES('in " +
                              doubled(name.substr(0, 3), '\'') + "', 1); INSERT INTO FamilyDescription(Name, " +
                              "FamilyCode) VALUES('" + doubled(name, '\'') + "', 'Q')");
  }
  EXPECT_EQ(Run({"info", file}).status, 0);
  EXPECT_EQ(Run({"export", file, "--format", "json"}).status, 0);
  for (const std::string& name : hostile) {
    EXPECT_TRUE(Says({"list", file, name, "--json"}, 0, "\"in ")) << name;
  }
  EXPECT_EQ(Run({"show", "--catalog", file, "in 1e5"}).status, 0);
  EXPECT_EQ(vdtest::QueryText(file, "SELECT count(*) FROM Victim"), "1");
  EXPECT_NE(access(escaped.c_str(), F_OK), 0) << "a statement in a table name wrote a file";

  // Such names made by the tool work for every command; a name that cannot be bracketed is refused.
  for (const char* name : {"Begin Work", "Select 1", "9 lives", " y", "%"}) {
    ASSERT_EQ(Run({"add-family", file, name, "--code", "Z", "--column", "h:DOUBLE"}).status, 0) << name;
    EXPECT_EQ(Run({"set", file, name, "P", "h=2"}).status, 0) << name;
    EXPECT_NE(Run({"list", file, name}).out.find("P "), std::string::npos) << name;
    EXPECT_EQ(Run({"rm", file, "P", "--family", name}).status, 0) << name;
  }
  EXPECT_EQ(Run({"add-family", file, "a]b", "--code", "Z", "--column", "h:DOUBLE"}).status, 2);
  // A table name is looked up among the families before any statement holds it.
  EXPECT_TRUE(Says({"max", file, "IPE] UNION SELECT 1, 2 FROM [Victim", "h", "Name", "x"}, 1, "no family"));
}

TEST_F(Tool, ConditionsStayConditionsOnTheFamily) {
  const std::string file = MakeCatalog();
  const struct {
    const char* condition;
    const char* why;
  } refused[] = {
      {"0) UNION SELECT name, 1, 1, 1 FROM sqlite_master --", "a ')' has no '('"},
      {"h IN (SELECT 1 FROM Victim)", "no column \"SELECT\""},
      {"length(randomblob(1e9)) > 0", "the function randomblob"},
      {"hh < 340", "no column \"hh\""},
      {"h > 1 -- rest", "\"-- rest\" is not allowed"},
      {"h > 1; DROP TABLE IPE", "\"; DROP TAB"},
      {"grade = 'open", "not closed"},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(Says({"list", file, "IPE", "--where", c.condition}, 2, c.why)) << c.condition;
  }
  const Result r =
      Run({"list", file, "IPE", "--json", "--where", "[h] >= 2e2 AND NOT grade IS NULL AND abs(n) IN (3, 4)"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 1u);
}

TEST_F(Tool, OutputNeverReplacesTheCatalogAndAFailedWriteIsAnError) {
  const std::string file = MakeCatalog();
  const std::string before = ReadBytes(file);
  const std::string link = m_dir.File("link.mdb");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  for (const std::string& target : {file, link}) {
    for (const char* format : {"csv", "json"}) {
      EXPECT_TRUE(Says({"export", file, "IPE", "--format", format, "-o", target}, 2, "is the catalog being exported"))
          << target;
    }
  }
  EXPECT_EQ(ReadBytes(file), before);

  EXPECT_EQ(Run({"export", file, "IPE", "--format", "csv", "-o", "/dev/full"}).status, 2);
  EXPECT_EQ(Run({"export", file, "IPE", "--format", "json"}, "/dev/full").status, 2);
  const Result list = Run({"list", file, "IPE"}, "/dev/full");
  EXPECT_EQ(list.status, 2);
  EXPECT_NE(list.err.find("No space left on device"), std::string::npos) << list.err;

  // An export replaces the file a link names and keeps the link; no temporary file is left behind.
  const std::string out = m_dir.File("out.csv"), outLink = m_dir.File("out-link.csv");
  std::ofstream(out) << "old";
  ASSERT_EQ(symlink(out.c_str(), outLink.c_str()), 0);
  ASSERT_EQ(Run({"export", file, "IPE", "--format", "csv", "-o", outLink}).status, 0);
  EXPECT_EQ(ReadBytes(out).rfind("Name,h [mm],n,grade\n", 0), 0u);
  char target[256] = {};
  EXPECT_GT(readlink(outLink.c_str(), target, sizeof target - 1), 0);
  EXPECT_TRUE(Says({"export", file, "IPE", "--format", "csv", "-o", m_dir.File("no/such.csv")}, 2,
                   "No such file or directory"));
  ExpectNoTemporaryFiles();
}

TEST_F(Tool, WritesWithoutADefinitionRowFailAndChangeNothing) {
  const std::string file = MakeCatalog();
  // Without a "Definition" row the date stamp fails: the command says so, and the row write is undone.
  vdtest::ExecSql(file, "DELETE FROM Definition");
  const std::string before = vdtest::QueryText(file, "SELECT group_concat(Name || h, ',') FROM IPE");
  EXPECT_EQ(Run({"set", file, "IPE", "NEW", "h=1"}).status, 2);
  EXPECT_EQ(Run({"rm", file, "IPE 200"}).status, 2);
  EXPECT_TRUE(Says({"info", file}, 2, "\"Definition\" table"));
  EXPECT_EQ(vdtest::QueryText(file, "SELECT group_concat(Name || h, ',') FROM IPE"), before);
}

TEST_F(Tool, ImportChecksItsCsvAndCountsPatterns) {
  const std::string file = MakeCatalog();
  const std::string csv = m_dir.File("rows.csv");
  std::ofstream(csv) << "Name,h,H\nA,1,2\n";
  EXPECT_TRUE(Says({"import", file, "IPE", csv}, 2, "the column h is given twice"));

  std::ofstream(csv) << std::string("Name,h\nA\0B,1\n", 13);
  EXPECT_TRUE(Says({"import", file, "IPE", csv}, 2, "line 2: the Name holds a NUL byte"));

  std::ofstream(csv) << "Name,h,grade\nA,1," << std::string(1 << 20, 'x') << "\n";
  EXPECT_TRUE(Says({"import", file, "IPE", csv}, 0, ""));
  std::ofstream(csv) << "Name,h\nA,1\nB,oops" << std::string(1 << 20, 'x') << "\n";
  const Result r = Run({"import", file, "IPE", csv});
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(r.err.size(), 1000u) << "a long value is echoed whole";

  std::ofstream(csv) << "Name,h\nA,1\nB,2\nA,3\n";
  EXPECT_TRUE(Says({"import", file, "IPE", csv}, 0, "imported 3 rows into IPE (2 patterns"));
  EXPECT_EQ(vdtest::QueryText(file, "SELECT count(*) || ' ' || max(h) FROM IPE WHERE Name = 'A'"), "1 3.0");

  // Into an empty family new names are appended without a search: a name given again, in any case, still
  // overwrites its row.
  ASSERT_EQ(Run({"add-family", file, "HEA", "--code", "H", "--column", "h:DOUBLE"}).status, 0);
  std::ofstream(csv) << "Name,h\na 1,1\nB,2\nA 1,3\n";
  EXPECT_TRUE(Says({"import", file, "HEA", csv}, 0, "imported 3 rows into HEA (2 patterns"));
  EXPECT_EQ(vdtest::QueryText(file, "SELECT group_concat(Name || '=' || h, ',') FROM HEA"), "A 1=3.0,B=2.0");
}

TEST_F(Tool, PathsThatAreNoRegularFileAreRefusedAtOnce) {
  m_timeLimit = 20;  // a command that waits on the FIFO is a failure, not a stuck test
  const std::string file = MakeCatalog();
  const std::string fifo = m_dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string csv = m_dir.File("rows.csv");
  std::ofstream(csv) << "Name,h\nA,1\n";
  for (const std::string& special : {fifo, std::string("/dev/zero"), m_dir.path().string()}) {
    const struct {
      std::vector<std::string> args;
      int status;
      const char* message;
    } cases[] = {
        {{"info", special}, 2, "not a catalog file"},
        {{"families", file, special}, 2, "not a catalog file"},
        {{"list", special, "IPE"}, 2, "not a catalog file"},
        {{"show", special, "IPE 200"}, 2, "not a catalog file"},
        {{"set", special, "IPE", "X", "h=1"}, 2, "not a catalog file"},
        {{"import", special, "IPE", csv}, 2, "not a catalog file"},
        {{"export", special, "IPE", "--format", "csv"}, 2, "not a catalog file"},
        {{"upgrade", special}, 2, "not a catalog file"},
        {{"convert", special, m_dir.File("copy.mdb")}, 2, "not a catalog file"},
        {{"convert", file, special}, 1, "already exists"},
        {{"create", special, "--type", "T"}, 1, "already exists"},
        {{"import", file, "IPE", special}, 2, special == fifo ? "is empty" : "cannot read"},
    };
    for (const auto& c : cases) {
      const Result r = Run(c.args);
      EXPECT_EQ(r.status, c.status) << c.args[0] << " " << special << ": " << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << " " << special << ": " << r.err;
    }
  }
  EXPECT_TRUE(Says({"export", file, "IPE", "--format", "csv", "-o", fifo}, 2, "no program reads the pipe"));
  EXPECT_TRUE(Says({"export", file, "IPE", "--format", "csv", "-o", m_dir.path().string()}, 2, "is a folder"));
  EXPECT_FALSE(std::filesystem::exists(m_dir.File("copy.mdb")));
  ExpectNoTemporaryFiles();

  // A pipe between two programs is no catalog but carries a CSV both ways.
  const std::string to = MakeCatalogAt(m_dir.File("to.mdb"));
  ASSERT_EQ(Run({"rm", to, "IPE 200"}).status, 0);
  const std::string pipeline = "timeout 20 " + Quote(VDCATALOG_PATH) + " export " + Quote(file) +
                               " IPE --format csv | timeout 20 " + Quote(VDCATALOG_PATH) + " import " + Quote(to) +
                               " IPE /dev/stdin >/dev/null";
  EXPECT_EQ(std::system(pipeline.c_str()), 0);
  EXPECT_EQ(Names(to, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220"}));
}

TEST_F(Tool, OptionValuesOutOfRangeAreUsageErrors) {
  const std::string file = MakeCatalog();
  for (const char* limit : {"4294967296", "8589934593", "-1", "2147484", "1.5", "", "12abc", "99999999999999999999"})
    EXPECT_TRUE(Says({"--time-limit", limit, "info", file}, 2, "from 0 (no limit) to 2147483")) << limit;
  for (const char* limit : {"0", "2147483"}) EXPECT_TRUE(Says({"--time-limit", limit, "info", file}, 0, "IPE"));
  for (const char* factor : {"nan", "inf", "-inf", "0", "-1000", "1e13", "1e-13", "1e400", "x"})
    EXPECT_TRUE(Says({"show", file, "IPE 200", "--metrics", factor}, 2, "from 1e-12 to 1e12")) << factor;
  for (const char* factor : {"1e12", "1e-12", "0.001"})
    EXPECT_TRUE(Says({"show", file, "IPE 200", "--metrics", factor}, 0, "IPE 200")) << factor;
}

TEST_F(Tool, AQuoteLeftOpenIsRefusedWithTheLineItBeganOn) {
  const std::string file = MakeCatalog();
  const std::string before = ReadBytes(file);
  const std::string csv = m_dir.File("rows.csv");
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"Name,grade\nq5,\"abc,def\nok2,y\n", "line 2 "},    {"Name,grade\nq5,\"abc,def\nok2,y", "line 2 "},
      {"Name,grade\nq5,\"a\n\n\",\"b", "line 4 "},          // one closes, another opens on its last line
      {"Name,grade\nq5,\"a\"\"\n\"\"b\nc,d\n", "line 2 "},  // doubled quotes inside do not close it
      {"Name,grade\nA,x\nB,y\n\"C\n", "line 4 "},          {"\"Name,grade\n", "line 1 "},
  };
  for (const auto& c : cases) {
    std::ofstream(csv, std::ios::binary | std::ios::trunc) << c.text;
    const Result r = Run({"import", file, "IPE", csv, "--keep-going"});
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_NE(r.err.find(std::string("the quoted field that begins on ") + c.line + "is never closed"),
              std::string::npos)
        << c.text << ": " << r.err;
  }
  EXPECT_EQ(ReadBytes(file), before);
  std::ofstream(csv, std::ios::binary | std::ios::trunc) << "Name,grade\nq5,\"abc\n\"\"def\"\"\"";
  EXPECT_TRUE(Says({"import", file, "IPE", csv}, 0, "imported 1 row into"));
}

TEST_F(Tool, TablesShowControlCharactersAsEscapesAndJsonKeepsThem) {
  // Names the tool would not make, as a catalog from elsewhere may hold them.
  const std::string file = m_dir.File("odd.mdb");
  const std::string family = "F\x1b[31mowned\x07", column = "c\r", name = "N\x1b[2J\xc2\x9b[31m\x7f";
  const std::string value = "v\x1b[0m\t\n";
  vdtest::CatalogBuilder()
      .AddFamily(family, "F", "\"c\r\" TEXT", "('" + name + "', '" + value + "'), ('R 1', '" + value + "')")
      .Write(file);
  const std::vector<std::vector<std::string>> commands = {{"info", file},
                                                          {"families", file},
                                                          {"list", file, family},
                                                          {"show", file, "R 1"},
                                                          {"max", file, family, column, "Name", name}};
  for (const std::vector<std::string>& args : commands) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    const bool raw = std::any_of(r.out.begin(), r.out.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
    });
    EXPECT_FALSE(raw || r.out.find("\xc2\x9b") != std::string::npos) << args[0] << ": " << r.out;
  }
  EXPECT_NE(Run({"list", file, family}).out.find("N\\x1b[2J\\u009b[31m\\x7f  v\\x1b[0m\\t\\n"), std::string::npos);
  EXPECT_NE(Run({"info", file}).out.find("F\\x1b[31mowned\\x07"), std::string::npos);
  // A message folds its own line breaks into spaces: a name in it is escaped first, so "R\r1" is not "R 1".
  EXPECT_TRUE(Says({"show", file, "R\r1"}, 1, "\"R\\r1\" not found; did you mean R 1"));
  EXPECT_TRUE(Says({"rm", file, "N\n", "--family", family}, 1, "\"N\\n\" not found in family F\\x1b[31mowned\\x07"));
  const auto rows = Json({"list", file, family, "--json"});
  EXPECT_EQ(rows[0]["Name"], name);
  EXPECT_EQ(rows[1][column], value);
}

TEST_F(Tool, AWalCatalogInAReadOnlyFolderSaysWhyAndSuggestionsSkipMissingNames) {
  const std::string folder = m_dir.File("shelf");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/wal.mdb";
  vdtest::CatalogBuilder()
      .AddFamily("IPE", "I", "h DOUBLE", "('IPE 200', 200), ('IPE 220', 220), (NULL, 1), ('', 2)")
      .Write(file);
  vdtest::ExecSql(file, "PRAGMA journal_mode=WAL");
  EXPECT_TRUE(Says({"show", file, "IPE 210"}, 1, "did you mean IPE 200 or IPE 220?"));
  // Root writes anywhere: the read-only folder is tried as nobody.
  if (geteuid() == 0) m_runAs = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string open = m_dir.File("open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  chmod(open.c_str(), 0777);  // whatever the umask
  chmod(m_dir.path().c_str(), 0755);
  chmod(folder.c_str(), 0555);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", file}, {"list", file, "IPE"}, {"convert", file, open + "/copy.mdb"}})
    EXPECT_TRUE(Says(args, 2, "is read-only and the catalog uses a write-ahead log")) << args[0];
  chmod(folder.c_str(), 0755);
  m_runAs.clear();
  EXPECT_TRUE(Says({"info", file}, 0, "IPE"));
}

// ---------------------------------------------------------------- upgrade

namespace {

// A catalog as earlier versions made it: no collation anywhere and no index on the families, except Plates,
// which has one that serves, and Bars, whose index compares exactly and holds the name upgrade would choose.
std::string OldCatalog(const std::string& file) {
  vdtest::CatalogBuilder()
      .AddFamily("Beams", "HE", "Height DOUBLE", "('HE 100', 100), ('HE 200', 200)")
      .AddFamily("Channels", "U", "Height DOUBLE", "('UPN 80', 80)")
      .AddFamily("Plates", "PL", "Width DOUBLE", "('PL 10', 10)")
      .AddFamily("Bars", "B", "Width DOUBLE")
      .AddFamily("Zeta", "Z", "Width DOUBLE", "('Z 1', 1)")
      .AddTable("Types", "Kind TEXT")
      .AddSql("CREATE INDEX ix_plates ON Plates (Name COLLATE NOCASE); CREATE INDEX ix_Bars_Name ON Bars (Name);")
      .Write(file);
  return file;
}

std::string Plan(const std::string& file, const std::wstring& sql) {
  CVdDatabase db;
  db.Open(CString(file.c_str()), 0, 1);
  return ::Plan(db, sql);
}

}  // namespace

TEST_F(Tool, UpgradeAddsOnlyTheMissingNameIndexesAndThenHasNothingToDo) {
  const std::string file = OldCatalog(m_dir.File("old.mdb"));
  const std::wstring probe = L"Select * From [Beams] WHERE Name = 'he 100'";
  EXPECT_EQ(Plan(file, probe), "SCAN Beams\n");
  EXPECT_EQ(Run({"show", "--catalog", file, "he 100"}).status, 0);  // found, the slow way

  EXPECT_TRUE(Says({"upgrade", file}, 0, "4 families: Bars Beams Channels Zeta"));
  EXPECT_EQ(Plan(file, probe), "SEARCH Beams USING INDEX ix_Beams_Name (Name=?)\n");
  EXPECT_EQ(Plan(file, L"SELECT * FROM [Bars] WHERE Name = 'x'"),
            "SEARCH Bars USING INDEX ix_Bars_Name_nocase (Name=?)\n");
  EXPECT_EQ(vdtest::QueryText(file,
                              "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                              "type = 'index' AND name NOT LIKE 'vd%' ORDER BY name)"),
            "ix_Bars_Name ix_Bars_Name_nocase ix_Beams_Name ix_Channels_Name ix_Zeta_Name ix_plates");

  const std::string before = ReadBytes(file);
  EXPECT_TRUE(Says({"upgrade", file}, 0, "up to date"));
  EXPECT_TRUE(ReadBytes(file) == before) << "an up-to-date catalog changed";

  // A copy made by convert has its indexes and texts that ignore case from the start.
  const std::string copy = m_dir.File("copy.mdb");
  ASSERT_EQ(Run({"convert", OldCatalog(m_dir.File("old2.mdb")), copy}).status, 0);
  EXPECT_EQ(Plan(copy, probe), "SEARCH Beams USING INDEX ix_Beams_Name (Name=?)\n");
  EXPECT_EQ(vdtest::QueryText(copy, "SELECT count(*) FROM Beams WHERE Name = 'he 100'"), "1");
  // Its history begins with the convert, one change: the source's stays behind.
  EXPECT_NE(Run({"upgrade", copy}).out.find("up to date"), std::string::npos);
  EXPECT_EQ(vdtest::QueryText(copy, "SELECT kind FROM vd_history"), "convert");
}

TEST_F(Tool, UpgradeIsAllOrNothingAndRefusesAReadOnlyFile) {
  const std::string file = OldCatalog(m_dir.File("old.mdb"));
  const std::string pristine = ReadBytes(file);

  chmod(file.c_str(), 0444);
  EXPECT_TRUE(Says({"upgrade", file}, 2, "read-only"));
  EXPECT_TRUE(ReadBytes(file) == pristine);
  chmod(file.c_str(), 0644);

  // The last family's rows are damaged: its index cannot be built after the others were, and none stays.
  const long page = std::stol(vdtest::QueryText(file, "PRAGMA page_size"));
  const long root = std::stol(vdtest::QueryText(file, "SELECT rootpage FROM sqlite_master WHERE name = 'Zeta'"));
  std::string damaged = pristine;
  ASSERT_GE(damaged.size(), static_cast<std::size_t>(root * page));
  std::fill(damaged.begin() + (root - 1) * page, damaged.begin() + root * page, '\xff');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
  const Result r = Run({"upgrade", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(ReadBytes(file) == damaged) << "a failed upgrade left a change";
}

// Aliases and spellings: managed by alias, understood by show and rm, and never picking one of several rows.
TEST_F(ToolOnEngine, AliasesAndSpellingsReachOneRowOrListTheCandidates) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  EXPECT_TRUE(Says({"alias", catalog, "add", "I 200", "ipe 200"}, 0, "added alias I 200 for ipe 200"));
  EXPECT_TRUE(Says({"alias", catalog, "add", "IPE 220", "IPE 200"}, 1, "is the name of a pattern"));
  EXPECT_TRUE(Says({"alias", catalog, "add", "X 1", "IPE 999"}, 1, "is not a pattern"));
  const auto list = Json({"alias", catalog, "list", "--json"});
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "IPE 200");
  EXPECT_EQ(list[0]["family"], "IPE");

  EXPECT_TRUE(Says({"show", catalog, "i200"}, 0, "IPE 200 (alias I 200)"));
  EXPECT_TRUE(Says({"show", catalog, "ipe200.0"}, 0, "IPE 200 (spelt ipe200.0)"));
  EXPECT_EQ(Json({"show", catalog, "I 200", "--json"})["asked"], "I 200");
  // set updates the row an alias or a spelling reaches, and says which.
  EXPECT_TRUE(Says({"set", catalog, "IPE", "I 200", "n=7"}, 0, "updated IPE 200 (alias I 200) in IPE"));
  EXPECT_TRUE(Says({"set", catalog, "IPE", "ipe220.0", "n=8"}, 0, "updated IPE 220 (spelt ipe220.0) in IPE"));
  EXPECT_EQ(Names(catalog, "IPE"), (std::vector<std::string>{"IPE 200", "IPE 220"}));
  EXPECT_EQ(Json({"show", catalog, "IPE 200", "--json"})["parameters"][1]["value"], 7);
  // Two rows of one spelling come only from outside (here an import); set then names them instead of choosing.
  ASSERT_EQ(Run({"set", catalog, "IPE", "I 200.5", "h=1"}).status, 0);
  const std::string csv = m_dir.File("twin.csv");
  std::ofstream(csv) << "Name,h\n\"i 200,50\",2\n";
  ASSERT_EQ(Run({"import", catalog, "IPE", csv}).status, 0);
  EXPECT_TRUE(Says({"set", catalog, "IPE", "I200.500", "h=3"}, 1, "matches I 200.5 and i 200,50"));
  // list --like: wildcards, then spellings; --exact takes '%', '_' and '[' as themselves.
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 5%_[1]", "h=4"}).status, 0);
  const auto listed = [&](std::vector<std::string> args) {
    std::vector<std::string> names;
    args.insert(args.begin(), {"list", catalog, "IPE", "--json"});
    for (const auto& row : Json(args)) names.push_back(row["Name"]);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(listed({"--like", "ipe2%"}), (Names{"IPE 200", "IPE 220"}));
  EXPECT_EQ(listed({"--like", "IPE 5%"}), (Names{"IPE 5%_[1]"}));
  EXPECT_EQ(listed({"--like", "ipe 5%_[1]", "--exact"}), (Names{"IPE 5%_[1]"}));
  EXPECT_EQ(listed({"--like", "IPE 5%", "--exact"}), Names{});
  EXPECT_EQ(listed({"--like", "I 200", "--exact"}), (Names{"IPE 200"}));
  EXPECT_EQ(listed({"--like", "i200.500", "--exact"}), (Names{"i 200,50", "I 200.5"}));
  EXPECT_TRUE(Says({"show", catalog, "I200.500"}, 1, "\"I200.500\" matches I 200.5 and i 200,50"));
  EXPECT_TRUE(Says({"rm", catalog, "I200.500"}, 1, "matches I 200.5 and i 200,50"));
  EXPECT_TRUE(Says({"rm", catalog, "i200"}, 0, "removed IPE 200 (alias I 200)"));
  EXPECT_EQ(Json({"alias", catalog, "list", "--json"}).size(), 0u);  // gone with its row
  EXPECT_TRUE(Says({"alias", catalog, "rm", "I 200"}, 1, "not an alias"));
  EXPECT_TRUE(Says({"alias", catalog, "reindex"}, 0, "indexed"));
  EXPECT_TRUE(Says({"upgrade", catalog}, 0, "is up to date"));  // on a server too: nothing to upgrade
  vdtest::ExecSql(catalog, "DROP TABLE vd_history");            // as an earlier version made it
  EXPECT_TRUE(Says({"upgrade", catalog}, 0, "it keeps a history of its edits from now on"));
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 220", "n=9"}).status, 0);
  EXPECT_TRUE(Says({"history", catalog, "IPE 220"}, 0, "9"));
}

// Aliases travel: a CSV of aliases is added all or nothing, naming each line refused; a JSON export carries a
// family's aliases and its import restores them in the same write as the rows; CSV says what it leaves behind.
TEST_F(ToolOnEngine, AliasesTravelInJsonAndComeFromACsvOfAliases) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 240", "grade==SUM(A1)"}).status, 0);
  const std::string bad = m_dir.File("bad-aliases.csv");
  std::ofstream(bad) << "alias,name\nI 200,IPE 200\nIPE 220,IPE 200\nX 1,IPE 999\ni200,IPE 220\nipe 200.0,IPE 220\n";
  Result r = Run({"alias", catalog, "import", bad});
  EXPECT_EQ(r.status, 2);
  for (const char* line :
       {"line 3: \"IPE 220\" is the name", "line 4: \"X 1\" points at nothing",
        "line 5: \"i200\" is given already on line 2", "line 6: \"ipe 200.0\" is already a spelling of IPE 200"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in " << r.err;
  EXPECT_EQ(r.err.find("line 2:"), std::string::npos) << r.err;
  EXPECT_EQ(Json({"alias", catalog, "list", "--json"}).size(), 0u);  // nothing written

  const std::string good = m_dir.File("aliases.csv");
  std::ofstream(good) << "name,alias,family\r\nIPE 200,I 200,ipe\r\nIPE 240,\"I 240, long\",IPE\r\n";
  EXPECT_TRUE(Says({"alias", catalog, "import", good}, 0, "imported 2 aliases"));
  EXPECT_TRUE(Says({"alias", catalog, "import", good}, 0, "imported 0 aliases from"));  // a run again changes nothing
  EXPECT_TRUE(Says({"show", catalog, "i 240, LONG"}, 0, "IPE 240 (alias I 240, long)"));

  r = Run({"export", catalog, "IPE", "--format", "csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("the 2 aliases of IPE are not in it"), std::string::npos) << r.err;
  const std::string exported = m_dir.File("ipe.json");
  ASSERT_EQ(Run({"export", catalog, "--format", "json", "-o", exported}).status, 0);
  const nlohmann::json document = nlohmann::json::parse(ReadBytes(exported));
  EXPECT_EQ(document["vd_aliases"],
            nlohmann::json::parse(R"({"IPE": {"I 200": "IPE 200", "I 240, long": "IPE 240"}})"));

  // Into a catalog of the same family: rows and aliases, and the export that reads them back is the same file.
  const std::string copy = NewAddress();
  ASSERT_EQ(Run({"create", copy, "--type", "Steel"}).status, 0);
  AddIpe(copy);
  EXPECT_TRUE(Says({"import", copy, "IPE", exported}, 0, "imported 3 rows into IPE, 2 aliases added"));
  EXPECT_TRUE(Says({"show", copy, "I 200"}, 0, "IPE 200 (alias I 200)"));
  EXPECT_EQ(Run({"export", copy, "--format", "json"}).out, ReadBytes(exported));
  EXPECT_TRUE(Says({"import", copy, "IPE", exported}, 0, "imported 3 rows into IPE\n"));  // aliases already there

  // An alias the catalog refuses undoes the rows of the same import; a row refused is named by its entry.
  const std::string other = NewAddress();
  ASSERT_EQ(Run({"create", other, "--type", "Steel"}).status, 0);
  AddIpe(other);
  nlohmann::json wrong = document;
  wrong["vd_aliases"]["IPE"]["I 260"] = "IPE 260";
  const std::string wrongPath = m_dir.File("wrong.json");
  std::ofstream(wrongPath) << wrong.dump();
  EXPECT_TRUE(Says({"import", other, "IPE", wrongPath}, 2, "\"IPE 260\" is not a pattern"));
  wrong = document;
  wrong["IPE"][1]["h"] = "wide";
  std::ofstream(wrongPath) << wrong.dump();
  EXPECT_TRUE(Says({"import", other, "IPE", wrongPath}, 2, "wrong.json entry 2: "));
  EXPECT_EQ(Names(other, "IPE"), std::vector<std::string>{});
  EXPECT_EQ(Json({"alias", other, "list", "--json"}).size(), 0u);
}

TEST_F(ToolOnEngine, ExportsSayTheUnitsAndImportReadsEuropeanSpreadsheets) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  // JSON: each pattern's keys in the family's order, Name first, and the units under a key no family can have.
  const std::string json = Run({"export", catalog, "--format", "json"}).out;
  EXPECT_LT(json.find("\"Name\""), json.find("\"h\"")) << json;
  EXPECT_LT(json.find("\"h\""), json.find("\"grade\"")) << json;
  EXPECT_EQ(nlohmann::json::parse(json)["vd_units"]["IPE"]["h"], "mm") << json;

  // CSV: "h [mm]" reads back; a unit other than the family's is refused before anything is written.
  const std::string csv = m_dir.File("units.csv");
  std::ofstream(csv) << "Name,h [mm],grade\nIPE 330,330.5,S235\n";
  Result r = Run({"import", catalog, "IPE", csv});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ofstream(csv) << "Name,h [cm],grade\nIPE 360,36,S235\n";
  EXPECT_TRUE(Says({"import", catalog, "IPE", csv}, 2, "the file gives h in cm, the family stores it in mm"));

  // A spreadsheet set to a European language: ';' found in the header, numbers with a decimal comma.
  std::ofstream(csv) << "Name;h;grade\nIPE 400;400,25;\"S;355\"\n";
  r = Run({"import", catalog, "IPE", csv, "--decimal-comma"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ofstream(csv) << "Name|h\nIPE 450|450,5\n";
  r = Run({"import", catalog, "IPE", csv, "--delimiter", "|", "--decimal-comma"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = Json({"list", catalog, "IPE", "--json"});
  std::map<std::string, nlohmann::json> byName;
  for (const auto& row : rows) byName[row["Name"]] = row;
  EXPECT_EQ(byName["IPE 330"]["h"], 330.5) << rows.dump();
  EXPECT_EQ(byName["IPE 400"]["h"], 400.25) << rows.dump();
  EXPECT_EQ(byName["IPE 400"]["grade"], "S;355") << rows.dump();
  EXPECT_EQ(byName["IPE 450"]["h"], 450.5) << rows.dump();
  EXPECT_FALSE(byName.count("IPE 360"));

  // Every value comes back exactly: export, import into a copy, export again.
  const std::string exported = m_dir.File("all.csv");
  ASSERT_EQ(Run({"export", catalog, "IPE", "--format", "csv", "-o", exported}).status, 0);
  const std::string copy = NewAddress();
  ASSERT_EQ(Run({"create", copy, "--type", "Steel"}).status, 0);
  AddIpe(copy);
  ASSERT_EQ(Run({"import", copy, "IPE", exported}).status, 0);
  EXPECT_EQ(Run({"export", copy, "--format", "json"}).out, Run({"export", catalog, "--format", "json"}).out);
}

// compute --add-columns on either engine: the columns with their units and the values are one history set,
// which undo refuses by its column change; a run refused by one row leaves neither columns nor values.
TEST_F(ToolOnEngine, ComputeAddsColumnsAndValuesAsOneRecordedSetOrNothing) {
  const std::string catalog = NewAddress();
  ASSERT_EQ(Run({"create", catalog, "--type", "Steel"}).status, 0);
  ASSERT_EQ(Run({"add-family", catalog, "IPE", "--code", "I", "--column", "Shape:TEXT", "--column", "h:DOUBLE:mm",
                 "--column", "b:DOUBLE:mm", "--column", "tw:DOUBLE:mm", "--column", "tf:DOUBLE:mm", "--column",
                 "r:DOUBLE:mm", "--column", "Iy:DOUBLE:cm4"})
                .status,
            0);
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 200", "Shape=I", "h=200", "b=100", "tw=5.6", "tf=8.5", "r=12"}).status, 0);
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 80", "Shape=Z", "h=80"}).status, 0);
  const std::size_t before = Json({"history", catalog, "--json"}).size();
  EXPECT_EQ(Run({"compute", catalog, "IPE", "--add-columns"}).status, 2);
  EXPECT_EQ(Json({"history", catalog, "--json"}).size(), before);
  EXPECT_EQ(Json({"info", catalog, "--json"})["families"][0]["columns"].size(), 7u);

  ASSERT_EQ(Run({"rm", catalog, "IPE 80"}).status, 0);
  const Result added = Run({"compute", catalog, "IPE", "--add-columns"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("Iz (cm4)"), std::string::npos) << added.out;
  const auto changes = Json({"history", catalog, "--json"});
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0]["kind"], "modify");
  EXPECT_EQ(changes[1]["kind"], "columns");
  EXPECT_EQ(changes[0]["set"], changes[1]["set"]);
  bool unit = false;
  for (const auto& c : changes[1]["columns"]) unit |= c["column"] == "Iz unit" && c["after"] == "cm4";
  EXPECT_TRUE(unit) << changes[1].dump();
  const auto shown = Json({"show", catalog, "IPE 200", "--json"});
  for (const auto& p : shown["parameters"])
    if (p["name"] == "Iz") {
      EXPECT_NEAR(p["value"].get<double>(), 142.4, 0.3);
    }
  EXPECT_TRUE(Says({"undo", catalog, std::to_string(changes[0]["change"].get<long long>())}, 1, "columns"));
  EXPECT_EQ(Json({"history", catalog, "--json"}).size(), changes.size());
}

// history, blame and undo as a user reads them: newest first, old → new per column with numbers as show prints
// them, typed JSON, who set each value, and an undo refused once a later change wrote the value.
TEST_F(ToolOnEngine, HistoryBlameAndUndoTellWhoChangedWhatAndPutItBack) {
  const std::string catalog = MakeCatalogAt(NewAddress());
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 200", "h=201.5"}).status, 0);
  const auto value = [&](const std::string& column) {
    const auto shown = Json({"show", catalog, "IPE 200", "--json"});
    for (const auto& p : shown["parameters"])
      if (p["name"] == column) return p["value"];
    return nlohmann::json();
  };
  const Result text = Run({"history", catalog, "ipe 200"});  // the name as typed, in another case
  ASSERT_EQ(text.status, 0) << text.err;
  const std::size_t edit = text.out.find("h: 200 \u2192 201.5"), insert = text.out.find("h: NULL \u2192 200\n");
  EXPECT_NE(edit, std::string::npos) << text.out;
  EXPECT_NE(insert, std::string::npos) << text.out;
  EXPECT_LT(edit, insert) << "newest first: " << text.out;
  EXPECT_EQ(text.out.find("IPE 220"), std::string::npos) << "another pattern's change: " << text.out;

  const auto changes = Json({"history", catalog, "IPE 200", "--json"});
  ASSERT_EQ(changes.size(), 2u) << changes.dump();
  const long long editId = changes[0]["change"];
  EXPECT_GT(editId, changes[1]["change"].get<long long>());
  bool sawH = false;
  for (const auto& c : changes[0]["columns"]) {
    if (c["column"] == "h") {
      sawH = true;
      EXPECT_EQ(c["before"], 200.0);
      EXPECT_EQ(c["after"], 201.5);
    }
  }
  EXPECT_TRUE(sawH) << changes.dump();

  const Result blame = Run({"blame", catalog, "IPE 200"});
  ASSERT_EQ(blame.status, 0) << blame.err;
  EXPECT_NE(blame.out.find("201.5    " + std::to_string(editId)), std::string::npos) << blame.out;

  // A later change to h: the edit is no longer what h holds, so its undo is refused naming that change.
  ASSERT_EQ(Run({"set", catalog, "IPE", "IPE 200", "h=202"}).status, 0);
  const Result refused = Run({"undo", catalog, std::to_string(editId)});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(std::to_string(editId + 1)), std::string::npos) << refused.err;
  EXPECT_EQ(value("h"), 202.0);

  // Undoing the later change, then the edit, puts the first values back, each undo a change of its own.
  EXPECT_EQ(Run({"undo", catalog, std::to_string(editId + 1)}).status, 0);
  EXPECT_EQ(Run({"undo", catalog, std::to_string(editId)}).status, 0);
  EXPECT_EQ(value("h"), 200.0);
  EXPECT_EQ(value("grade"), "S235");
  EXPECT_EQ(Json({"history", catalog, "IPE 200", "--json"}).size(), 5u);
}

// show reads the row its lookup found once, and a missing name's spellings and suggestions come from one
// statement whatever the number of families: on a server, counted through a relay (the SSL request included), a
// show is five round trips, a missing name five and a spelling seven. Without the name
// index the suggestions still cost one statement, but the spelling lookup reads each family's names.
TEST_F(ToolOnEngine, ShowAndAMissingNameCostFewRoundTripsOnAServerWhateverTheFamilies) {
  if (!OnServer()) GTEST_SKIP() << "round trips of a server";
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  if (!host || host[0] != '/') GTEST_SKIP() << "the relay stands in front of the server's Unix socket";
  const std::string catalog = MakeCatalogAt(NewAddress());
  for (int f = 0; f < 12; ++f) {
    const std::string family = "F" + std::to_string(f);
    ASSERT_EQ(Run({"add-family", catalog, family, "--code", family, "--column", "h:DOUBLE"}).status, 0);
    ASSERT_EQ(Run({"set", catalog, family, "P" + std::to_string(f) + "-1", "h=1"}).status, 0);
  }
  benchrelay::Relay relay(std::string(host) + "/.s.PGSQL." + (port ? port : "5432"), "", 0,
                          std::chrono::microseconds(1000));
  const std::size_t query = catalog.find('?');
  const std::string relayed = "postgresql://127.0.0.1:" + std::to_string(relay.port()) + "/" +
                              catalog.substr(14, query - 14) + catalog.substr(query);
  const auto trips = [&](const std::vector<std::string>& args, int status, const std::string& part) {
    relay.Reset();
    EXPECT_TRUE(Says(args, status, part));
    return relay.Get().roundTrips;
  };
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with the name index" : "without the name index");
    if (indexed) {
      ASSERT_TRUE(Says({"alias", catalog, "reindex"}, 0, "indexed"));
    }
    EXPECT_LE(trips({"show", relayed, "IPE 200"}, 0, "S235"), 5);
    const std::int64_t missing = indexed ? 5 : 23;  // without the index, the spelling reads each of 13 families
    EXPECT_LE(trips({"show", relayed, "IPE 210"}, 1, "did you mean IPE 200 or IPE 220?"), missing);
    EXPECT_LE(trips({"show", relayed, "P3-2"}, 1, "did you mean P3-1?"), missing);
    if (indexed) {
      EXPECT_LE(trips({"show", relayed, "ipe200"}, 0, "IPE 200 (spelt ipe200)"), 7);
    }
  }
}
