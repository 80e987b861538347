/*
 * Carries the connection settings between the ini file and the database component, one key per
 * setting plus one key per DBParams line. Reading asks the ini file for each key with the
 * component's current value as the default. Writing turns each "name=value" parameter line back
 * into a key.
 */
#include "uTools.h"

#include "IniFiles.h"
#include "pFIBDatabase.h"

namespace {

constexpr const char* ConnectionSection = "Connection";
constexpr const char* ParamsSection = "ConnectionParams";

}  // namespace

void ReadConnectionSettings(TpFIBDatabase* Database, TIniFile* IniFile) {
  TStringList params;
  Database->SetDBName(IniFile->ReadString(ConnectionSection, "DBName", Database->DBName()));
  Database->SetSQLDialect(
      IniFile->ReadInteger(ConnectionSection, "SQLDialect", Database->SQLDialect()));
  Database->SetTimeout(IniFile->ReadInteger(ConnectionSection, "TimeOut", Database->Timeout()));
  // The section comes back as "name=value" lines, the same form DBParams holds.
  IniFile->ReadSectionValues(ParamsSection, params);
  // An empty or missing section keeps the parameters in force.
  if (params.Count() > 0)
    Database->DBParams().Assign(params);
}

void WriteConnectionSettings(TpFIBDatabase* Database, TIniFile* IniFile) {
  IniFile->WriteString(ConnectionSection, "DBName", Database->DBName());
  IniFile->WriteInteger(ConnectionSection, "SQLDialect", Database->SQLDialect());
  IniFile->WriteInteger(ConnectionSection, "Timeout", Database->Timeout());
  const TStringList& params = Database->DBParams();
  for (int i = 0; i < params.Count(); ++i) {
    const std::string& line = params[i];
    if (line.empty())
      continue;
    // A line without "=" becomes a key with an empty value.
    const auto equals = line.find('=');
    // The split is at the first "=" only, so "a=b=c" is written as key "a" with value "b=c".
    if (equals == std::string::npos)
      IniFile->WriteString(ParamsSection, line, "");
    else
      IniFile->WriteString(ParamsSection, line.substr(0, equals), line.substr(equals + 1));
  }
}
