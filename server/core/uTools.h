// The database connection settings of the server settings file: sections "Connection" and
// "ConnectionParams", carried between the file and the database component.
#pragma once

class TpFIBDatabase;
class TIniFile;

// Reads "Connection" keys "DBName", "SQLDialect" and "TimeOut" into the database component (each
// with the component's current value as the default), then replaces its DBParams by the lines
// of "ConnectionParams" when that section holds at least one key. Raises what the component
// raises ("SQL Dialect invalid" for a dialect below 1); the values set before stay.
void ReadConnectionSettings(TpFIBDatabase* Database, TIniFile* IniFile);

// Writes "Connection" keys "DBName", "SQLDialect" and "Timeout", then one key of
// "ConnectionParams" per DBParams line (name before the first "=", the rest as value). Does not
// flush the file. Raises what the ini file raises; keys written before stay.
void WriteConnectionSettings(TpFIBDatabase* Database, TIniFile* IniFile);
