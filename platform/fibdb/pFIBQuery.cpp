/*
 * Runs SQL statements on a Firebird attachment for a component that holds the SQL text, its named
 * parameters and one current row. Each ":NAME" becomes a positional marker, and FParamOrder maps
 * each marker to an entry of FParams, so a name used twice is bound once. PrepareLocked prepares
 * the text once per database, attachment generation and text, and derives field definitions.
 * ExecQuery builds an input message shaped after the bound values, then either opens a cursor or
 * executes and keeps any singleton output row. FetchRow decodes the output buffer into Variants,
 * which Next, Fields and TakeRow read. Each execution acquires an implicit transaction that
 * CloseLocked releases, passing whether the work succeeded, and the server calls run under the
 * database's lock.
 */
#include "pFIBQuery.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "FibClient.h"
#include "pFIBDatabase.h"

using fib_detail::FbRef;
using fib_detail::Status;

// Prepared state of the current SQL text, kept while the database, the attachment generation and
// the text stay the same; PrepareLocked replaces it as a whole and FreeStatement destroys it.
struct TpFIBQuery::Statement {
  TpFIBDatabase* Database = nullptr;
  // Generation of the attachment at prepare time; when the attachment reports another one, the
  // handle is not reused and the text is prepared again.
  std::uint64_t Generation = 0;
  std::string SourceText;  // the SQL text as the query held it when prepared
  FbRef<Firebird::IStatement> Handle;
  FbRef<Firebird::IMessageMetadata> InMeta;
  FbRef<Firebird::IMessageMetadata> OutMeta;
  unsigned Type = 0;  // isc_info_sql_stmt_...
  // Number of output columns; ExecQuery uses it to decide whether a non-SELECT statement leaves a
  // singleton row to read.
  unsigned OutCount = 0;
  // Sized to the output message length; each fetched or executed row lands here, and FetchRow
  // decodes it before the next fetch overwrites it.
  std::vector<unsigned char> OutBuffer;
  // Open only while a SELECT's rows are being read; CloseLocked closes and empties it.
  FbRef<Firebird::IResultSet> Cursor;
  bool SingletonPending = false;  // an EXECUTE PROCEDURE row not yet passed by Next
  // Per output column, the size of the last blob read from it: the next one's buffer starts at
  // that size, so that a photo like the last is read without growing (and copying) its buffer.
  std::vector<std::size_t> LastBlobSizes;
};

namespace {

// Blobs go in large pieces: fewer exchanges with a server for a large photo. Not the largest
// segment the wire protocol carries (65,535 bytes): the client library takes a buffer of its own
// for each piece, and from about 64,000 bytes on it maps that buffer from the system and unmaps
// it again for every piece, which made a 200 KB photo take twice as long on loopback as pieces
// of 60 KB do, for the same number of exchanges give or take one.
constexpr unsigned kBlobChunk = 60 * 1024;

// Letters, digits, underscore and dollar sign continue a parameter name after ':'; a ':' followed
// by anything else is kept as text.
bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The statement text with every ":NAME" outside literals, quoted names and comments replaced by
// "?", and the names in the order they appear.
struct ParsedSQL {
  std::string Text;
  // One entry per occurrence, duplicates included, so Names[k] belongs to the k-th '?' of Text.
  std::vector<std::string> Names;
};

// Scans once, copying quoted strings and comments unchanged and replacing each :NAME with '?'. For
// SELECT ':X' FROM T WHERE ID = :ID -- :NOTE the text becomes SELECT ':X' FROM T WHERE ID = ? --
// :NOTE and Names is [ID]. An unterminated quote or block comment is copied to the end of the
// text.
ParsedSQL ParseNamedParams(std::string_view sql) {
  ParsedSQL parsed;
  std::size_t i = 0;
  // Copies sql[i, end) unchanged and moves the scan to end.
  auto copyUntil = [&](std::size_t end) {
    parsed.Text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // Single-quoted literals and double-quoted identifiers are skipped the same way, so a
      // doubled quote inside, as in 'it''s', does not end them.
      std::size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;  // a doubled quote stands for one quote
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
      copyUntil(std::min(end, sql.size()));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // Copies only up to the newline; the newline itself is then copied by the plain-character
      // branch.
      const std::size_t end = sql.find('\n', i);
      copyUntil(end == std::string_view::npos ? sql.size() : end);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      copyUntil(end == std::string_view::npos ? sql.size() : end + 2);
    } else if (c == ':' && i + 1 < sql.size() && IsIdentifierChar(sql[i + 1])) {
      std::size_t end = i + 1;
      while (end < sql.size() && IsIdentifierChar(sql[end]))
        ++end;
      // The name is kept as written; SyncParams matches it against parameters case-insensitively.
      parsed.Names.emplace_back(sql.substr(i + 1, end - i - 1));
      parsed.Text.push_back('?');
      i = end;
    } else {
      parsed.Text.push_back(c);
      ++i;
    }
  }
  return parsed;
}

// Maps a column's SQL type to the field type of the values FetchRow produces. Text in the OCTETS
// character set is read as bytes. An integer with a negative scale becomes a float, because
// FetchRow divides it by a power of ten. A text-subtype blob becomes a memo. Any other type gives
// ftUnknown, which PrepareLocked rejects unless the type is SQL_NULL.
TFieldType FieldTypeOf(unsigned type, int subType, int scale, unsigned charSet) {
  switch (type) {
    case SQL_TEXT:
    case SQL_VARYING:
      return charSet == fib_detail::csOctets ? TFieldType::ftBlob : TFieldType::ftString;
    case SQL_SHORT:
      return scale < 0 ? TFieldType::ftFloat : TFieldType::ftSmallint;
    case SQL_LONG:
      return scale < 0 ? TFieldType::ftFloat : TFieldType::ftInteger;
    case SQL_INT64:
      return scale < 0 ? TFieldType::ftFloat : TFieldType::ftLargeint;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return TFieldType::ftFloat;
    case SQL_TIMESTAMP:
      return TFieldType::ftDateTime;
    case SQL_TYPE_DATE:
      return TFieldType::ftDate;
    case SQL_TYPE_TIME:
      return TFieldType::ftTime;
    case SQL_BOOLEAN:
      return TFieldType::ftBoolean;
    case SQL_BLOB:
      return subType == isc_blob_text ? TFieldType::ftMemo : TFieldType::ftBlob;
    default:
      return TFieldType::ftUnknown;
  }
}

// Reads and writes go through memcpy, so a field is accessed at any byte offset of the message
// buffer without casting the buffer's pointer.
template <typename T>
T ReadAt(const unsigned char* buffer, unsigned offset) {
  T value;
  std::memcpy(&value, buffer + offset, sizeof value);
  return value;
}

template <typename T>
void WriteAt(unsigned char* buffer, unsigned offset, T value) {
  std::memcpy(buffer + offset, &value, sizeof value);
}

// Divides by 10 to the power -scale: 12345 with scale -2 gives 123.45, as the nearest double.
double Scaled(std::int64_t value, int scale) {
  return static_cast<double>(value) / std::pow(10.0, -scale);
}

}  // namespace

TpFIBQuery::TpFIBQuery(TComponent* AOwner) : TComponent(AOwner) {}

// The used transaction is taken out before DropHandles, which clears FUsedTransaction without
// releasing it, and is then released as a success. Both steps run under the statement's database's
// lock.
TpFIBQuery::~TpFIBQuery() {
  if (FStatement && FStatement->Database != nullptr) {
    const std::lock_guard guard(FStatement->Database->Lock());
    TpFIBTransaction* used = std::exchange(FUsedTransaction, nullptr);
    DropHandles(true);
    if (used != nullptr) {
      try {
        used->ReleaseImplicit(true);
      } catch (const Exception&) {
        // A destructor cannot report the failed commit; the server rolls the work back.
      }
    }
  }
}

// Handles prepared on the old database are closed and freed under that database's lock before
// switching, so no statement prepared there remains. FreeNotification makes Notification clear
// FDatabase if the database is destroyed first.
void TpFIBQuery::SetDatabase(TpFIBDatabase* value) {
  if (value == FDatabase)
    return;
  if (FStatement && FStatement->Database != nullptr) {
    const std::lock_guard guard(FStatement->Database->Lock());
    CloseLocked(true);
    DropHandles(true);
  }
  if (FDatabase != nullptr)
    FDatabase->RemoveFreeNotification(this);
  FDatabase = value;
  if (value != nullptr)
    value->FreeNotification(this);
}

// Only the pointer and the free notification change; a prepared statement and a transaction
// already in use stay as they are until the next close.
void TpFIBQuery::SetTransaction(TpFIBTransaction* value) {
  if (FTransaction != nullptr)
    FTransaction->RemoveFreeNotification(this);
  FTransaction = value;
  if (value != nullptr)
    value->FreeNotification(this);
}

// When the database goes away, its handles are dropped without calling the server (graceful false)
// and the pointer to it is cleared. A transaction being destroyed is only forgotten, not released.
void TpFIBQuery::Notification(TComponent* AComponent, bool removing) {
  TComponent::Notification(AComponent, removing);
  if (!removing)
    return;
  if (AComponent == FDatabase) {
    DropHandles(false);
    FDatabase = nullptr;
  }
  if (AComponent == FTransaction)
    FTransaction = nullptr;
  if (AComponent == FUsedTransaction)
    FUsedTransaction = nullptr;
}

TpFIBDatabase& TpFIBQuery::RequireDatabase() const {
  if (FDatabase == nullptr)
    throw EFIBClientError("Database not assigned");
  return *FDatabase;
}

// Uses the query's own transaction or, failing that, the database's default one, and gives it this
// query's database when it has none.
TpFIBTransaction& TpFIBQuery::RequireTransaction() const {
  TpFIBTransaction* transaction =
      FTransaction != nullptr ? FTransaction : RequireDatabase().DefaultTransaction();
  if (transaction == nullptr)
    throw EFIBClientError("Transaction not assigned");
  if (transaction->DefaultDatabase() == nullptr)
    transaction->SetDefaultDatabase(FDatabase);
  return *transaction;
}

// Rebuilds FParams only when the SQL text changed, or when no parameters exist yet, so text
// without names is parsed on each call. Names are merged case-insensitively, and each keeps the
// value of an old parameter of the same name. For WHERE A = :X OR B = :x AND C = :Y, FParams
// becomes [X, Y] and FParamOrder [0, 0, 1], so both the first and second markers take X's value.
void TpFIBQuery::SyncParams() {
  const std::string text = FSQL.Text();
  if (text == FParsedText && !FParams.empty())
    return;
  const ParsedSQL parsed = ParseNamedParams(text);
  std::vector<TFIBParam> params;
  FParamOrder.clear();
  for (const std::string& name : parsed.Names) {
    auto found = std::find_if(params.begin(), params.end(),
                              [&](const TFIBParam& p) { return SameText(p.Name(), name); });
    if (found == params.end()) {
      params.emplace_back(name);
      found = params.end() - 1;
      // Values survive a text change when the name stays; parameters whose names disappear are
      // dropped with their values.
      for (const TFIBParam& old : FParams)
        if (SameText(old.Name(), name))
          found->SetValue(old.Value());
    }
    FParamOrder.push_back(static_cast<int>(found - params.begin()));
  }
  FParams = std::move(params);
  FParsedText = text;
}

int TpFIBQuery::ParamCount() {
  SyncParams();
  return static_cast<int>(FParams.size());
}

// Indices follow first appearance in the text, not marker positions; a repeated name has one
// index.
TFIBParam& TpFIBQuery::Params(int index) {
  SyncParams();
  if (index < 0 || index >= static_cast<int>(FParams.size()))
    throw EFIBClientError(Format("Parameter index out of range (%d)", index));
  return FParams[static_cast<std::size_t>(index)];
}

TFIBParam* TpFIBQuery::FindParam(std::string_view name) {
  SyncParams();
  for (TFIBParam& param : FParams)
    if (SameText(param.Name(), name))
      return &param;
  return nullptr;
}

TFIBParam& TpFIBQuery::ParamByName(std::string_view name) {
  if (TFIBParam* param = FindParam(name))
    return *param;
  throw EFIBClientError(Format("Parameter \"%s\" not found", std::string(name)));
}

// Reports only whether a statement handle exists; whether it still matches the current text or
// attachment is checked by PrepareLocked before reuse.
bool TpFIBQuery::Prepared() const {
  if (!FStatement || FStatement->Database == nullptr)
    return false;
  const std::lock_guard guard(FStatement->Database->Lock());
  return FStatement->Handle.get() != nullptr;
}

// Preparing needs a transaction, so one is acquired for the call and released right away: with
// failure if preparing throws, with success otherwise. The lock is taken before
// RequireTransaction, so the transaction is looked up and used under it.
void TpFIBQuery::Prepare() {
  const std::lock_guard guard(RequireDatabase().Lock());
  TpFIBTransaction& transaction = RequireTransaction();
  transaction.AcquireImplicit();
  try {
    PrepareLocked(transaction);
  } catch (const Exception&) {
    try {
      transaction.ReleaseImplicit(false);
    } catch (const Exception&) {
      // The failed prepare is the error to report.
    }
    throw;
  }
  transaction.ReleaseImplicit(true);
}

// Does nothing without a statement. Otherwise any open cursor is closed, its transaction released
// as a success, and the statement freed on the server.
void TpFIBQuery::Unprepare() {
  if (!FStatement || FStatement->Database == nullptr)
    return;
  const std::lock_guard guard(FStatement->Database->Lock());
  CloseLocked(true);
  DropHandles(true);
}

// Firebird looks the statement's objects up inside a transaction: the caller holds one.
void TpFIBQuery::PrepareLocked(TpFIBTransaction& transaction) {
  TpFIBDatabase& database = RequireDatabase();
  TpFIBDatabase::Attachment& attachment = database.RequireAttachment();
  const std::string text = FSQL.Text();
  // Reuse requires the same database, the same attachment generation and the same text; any change
  // frees the old statement and prepares anew.
  if (FStatement && FStatement->Handle && FStatement->Database == &database &&
      FStatement->Generation == attachment.Generation && FStatement->SourceText == text)
    return;
  FreeStatement(true);
  // Syncs parameters here so FParamOrder matches the text being prepared; the check against the
  // statement's input count below depends on it.
  SyncParams();
  // The text with its named parameters rewritten is converted from UTF-8 to the attachment's
  // character set before being sent.
  const std::string sql = fib_detail::FromUtf8(ParseNamedParams(text).Text, attachment.CharSet);

  // Built in a local pointer and moved into FStatement only at the end, so a failure part way
  // leaves FStatement empty, since it was freed above.
  auto statement = std::make_unique<Statement>();
  statement->Database = &database;
  statement->Generation = attachment.Generation;
  statement->SourceText = text;
  Status status;
  statement->Handle.Reset(attachment.Handle->prepare(
      &status, transaction.Handle(), static_cast<unsigned>(sql.size()), sql.c_str(),
      attachment.Dialect, Firebird::IStatement::PREPARE_PREFETCH_METADATA));
  if (status.Failed())
    database.RaiseError(this, status.Vector());
  // These calls share one status, and their errors are checked together below.
  statement->Type = statement->Handle->getType(&status);
  statement->InMeta.Reset(statement->Handle->getInputMetadata(&status));
  statement->OutMeta.Reset(statement->Handle->getOutputMetadata(&status));
  if (status.Failed())
    database.RaiseError(this, status.Vector());
  const unsigned inCount = statement->InMeta->getCount(&status);
  statement->OutCount = statement->OutMeta->getCount(&status);
  // The output buffer is allocated once per prepare. LastBlobSizes starts at zero, so the first
  // blob of each column begins with room for one piece.
  statement->OutBuffer.resize(statement->OutMeta->getMessageLength(&status));
  statement->LastBlobSizes.assign(statement->OutCount, 0);
  if (status.Failed())
    database.RaiseError(this, status.Vector());
  // Each '?' of the prepared text must come from a :NAME; a '?' written directly in the SQL makes
  // the counts differ, and the prepare fails here.
  if (inCount != FParamOrder.size())
    throw EFIBClientError(Format("The statement takes %u parameters; %u are named in it", inCount,
                                 static_cast<unsigned>(FParamOrder.size())));

  TFieldDefs defs;
  Firebird::IMessageMetadata* meta = statement->OutMeta.get();
  for (unsigned i = 0; i < statement->OutCount; ++i) {
    TFieldDef def;
    const char* alias = meta->getAlias(&status, i);
    const char* field = meta->getField(&status, i);
    // The alias wins; a column without one falls back to the field name, and to an empty name if
    // neither exists.
    const std::string name = alias != nullptr && *alias != '\0' ? alias : (field ? field : "");
    // Names already valid as UTF-8 are kept; others are converted from the attachment's character
    // set.
    def.Name = fib_detail::IsValidUtf8(name) ? name : fib_detail::ToUtf8(name, attachment.CharSet);
    // The lowest bit of a Firebird type marks a nullable column and is masked off; nullability is
    // read separately below.
    const unsigned type = meta->getType(&status, i) & ~1u;
    const unsigned charSet = meta->getCharSet(&status, i);
    def.DataType =
        FieldTypeOf(type, meta->getSubType(&status, i), meta->getScale(&status, i), charSet);
    if (def.DataType == TFieldType::ftUnknown && type != SQL_NULL)
      throw EFIBClientError(
          Format("Field \"%s\" has a type this layer cannot read (%u)", def.Name, type));
    if (type == SQL_TEXT || type == SQL_VARYING) {
      const fib_detail::CharSetInfo* info = fib_detail::FindCharSet(charSet);
      // Size counts characters: a column 40 bytes long in a character set of 4 bytes per character
      // gets 10. An unknown character set counts one byte per character.
      def.Size = static_cast<int>(meta->getLength(&status, i) / (info ? info->BytesPerChar : 1));
    }
    def.Required = !meta->isNullable(&status, i);
    if (status.Failed())
      database.RaiseError(this, status.Vector());
    defs.push_back(std::move(def));
  }
  FFieldDefs = std::move(defs);
  FStatement = std::move(statement);
  // Registering lets the database reach this query; FreeStatement unregisters it.
  database.RegisterQuery(this);
}

namespace {

// The input message of one execution: metadata shaped after the values bound, and its buffer.
struct InputMessage {
  FbRef<Firebird::IMessageMetadata> Meta;
  std::vector<unsigned char> Buffer;
};

}  // namespace

// Runs the current SQL with the bound parameter values. A SELECT leaves the query open on its
// first row and keeps the implicit transaction until Close. A statement with output values leaves
// its single row current. Any other statement closes at once, releasing the transaction as a
// success. On an exception the query is closed and the transaction released as a failure before
// rethrowing.
void TpFIBQuery::ExecQuery() {
  TpFIBDatabase& database = RequireDatabase();
  const std::lock_guard guard(database.Lock());
  // A previous result still open is closed first, so its transaction is released before a new one
  // is acquired.
  if (FOpen)
    CloseLocked(true);
  TpFIBTransaction& transaction = RequireTransaction();
  transaction.AcquireImplicit();
  // Recorded before anything can throw, so the catch's CloseLocked releases this acquisition.
  FUsedTransaction = &transaction;
  FRowsAffected = 0;
  bool success = false;
  try {
    PrepareLocked(transaction);
    TpFIBDatabase::Attachment& attachment = database.RequireAttachment();
    Statement& statement = *FStatement;
    Firebird::ITransaction* tra = transaction.Handle();
    Status status;
    auto fail = [&] { database.RaiseError(this, status.Vector()); };

    // Each parameter is sent as the kind of value bound to it; Firebird converts it to the
    // parameter's declared type.
    InputMessage input;
    const unsigned inCount = statement.InMeta->getCount(&status);
    if (inCount > 0) {
      // The builder starts from the declared input metadata, and only entries of bound non-null
      // values are reshaped, so null and empty values keep their declared types.
      FbRef<Firebird::IMetadataBuilder> builder(statement.InMeta->getBuilder(&status));
      if (status.Failed())
        fail();
      // encoded and blobIds outlive the first pass because the buffer can only be filled once the
      // final metadata gives offsets.
      std::vector<std::string> encoded(inCount);
      std::vector<ISC_QUAD> blobIds(inCount);
      for (unsigned i = 0; i < inCount; ++i) {
        const Variant& value = FParams[static_cast<std::size_t>(FParamOrder[i])].Value();
        const unsigned declared = statement.InMeta->getType(&status, i) & ~1u;
        const unsigned declaredCharSet = statement.InMeta->getCharSet(&status, i);
        const int declaredSubType = statement.InMeta->getSubType(&status, i);
        const bool textTarget = declared == SQL_TEXT || declared == SQL_VARYING;
        switch (value.VarType()) {
          case TVarType::varEmpty:
          case TVarType::varNull:
            break;
          case TVarType::varString:
          case TVarType::varBytes: {
            const bool bytes = value.VarType() == TVarType::varBytes;
            std::string raw;
            if (bytes) {
              const TBytes b = value.AsBytes();
              raw.assign(b.begin(), b.end());
            } else {
              raw = value.AsString();
            }
            // A text parameter is encoded in its declared character set. For any other declared
            // type, and for NONE, the attachment's character set is used and the server converts.
            // A string bound to an INTEGER parameter is thus sent as VARCHAR in the attachment's
            // character set.
            unsigned charSet = textTarget ? declaredCharSet : attachment.CharSet;
            if (charSet == fib_detail::csNone)
              charSet = attachment.CharSet;
            // For a blob, only the declared subtype decides. Elsewhere a byte array never counts
            // as text, and neither does a string going to an OCTETS parameter.
            const bool textual = declared == SQL_BLOB ? declaredSubType == isc_blob_text
                                                      : !bytes && charSet != fib_detail::csOctets;
            if (declared == SQL_BLOB) {
              if (textual) {
                unsigned blobCharSet = declaredCharSet;
                if (blobCharSet == fib_detail::csNone)
                  blobCharSet = attachment.CharSet;
                raw = fib_detail::FromUtf8(raw, blobCharSet);
              }
              // The whole value goes into a new blob in pieces of kBlobChunk bytes. The parameter
              // keeps its declared BLOB type, and blobIds[i] carries the new blob's id into the
              // buffer. An empty value makes a blob with no segments.
              FbRef<Firebird::IBlob> blob(
                  attachment.Handle->createBlob(&status, tra, &blobIds[i], 0, nullptr));
              for (std::size_t pos = 0; !status.Failed() && pos < raw.size(); pos += kBlobChunk) {
                const auto chunk =
                    static_cast<unsigned>(std::min<std::size_t>(kBlobChunk, raw.size() - pos));
                blob->putSegment(&status, chunk, raw.data() + pos);
              }
              if (!status.Failed())
                blob->close(&status);
              if (status.Failed())
                fail();
              blob.Release();  // closed: the interface is released
              break;
            }
            if (textual)
              raw = fib_detail::FromUtf8(raw, charSet);
            // Strings and bytes travel as VARCHAR exactly as long as the encoded value; byte
            // arrays use OCTETS, so the server does not convert them.
            builder->setType(&status, i, SQL_VARYING);
            builder->setCharSet(&status, i, bytes ? fib_detail::csOctets : charSet);
            builder->setLength(&status, i, static_cast<unsigned>(raw.size()));
            builder->setScale(&status, i, 0);
            encoded[i] = std::move(raw);
            break;
          }
          case TVarType::varBoolean:
            // A boolean bound to a non-boolean parameter goes as an INTEGER 1 or 0.
            builder->setType(&status, i, declared == SQL_BOOLEAN ? SQL_BOOLEAN : SQL_LONG);
            builder->setLength(&status, i, declared == SQL_BOOLEAN ? 1 : 4);
            builder->setScale(&status, i, 0);
            break;
          case TVarType::varInteger:
            builder->setType(&status, i, SQL_LONG);
            builder->setLength(&status, i, 4);
            builder->setScale(&status, i, 0);
            break;
          case TVarType::varInt64:
            builder->setType(&status, i, SQL_INT64);
            builder->setLength(&status, i, 8);
            builder->setScale(&status, i, 0);
            break;
          case TVarType::varDouble:
            builder->setType(&status, i, SQL_DOUBLE);
            builder->setLength(&status, i, 8);
            builder->setScale(&status, i, 0);
            break;
          case TVarType::varDate:
            builder->setType(&status, i, SQL_TIMESTAMP);
            builder->setLength(&status, i, 8);
            break;
          case TVarType::varArray:
            // Arrays are refused before anything is sent; the catch below still closes the query
            // and releases the transaction.
            throw EFIBClientError(Format("Parameter \"%s\" cannot take an array",
                                         FParams[static_cast<std::size_t>(FParamOrder[i])].Name()));
        }
        if (status.Failed())
          fail();
      }
      // Offsets and null offsets exist only in the metadata built here, so the buffer is filled in
      // a second pass.
      input.Meta.Reset(builder->getMetadata(&status));
      if (status.Failed())
        fail();
      // Zero-filled, then each parameter's null indicator is set explicitly: -1 for null or empty
      // values, 0 otherwise.
      input.Buffer.assign(input.Meta->getMessageLength(&status), 0);
      for (unsigned i = 0; i < inCount; ++i) {
        const Variant& value = FParams[static_cast<std::size_t>(FParamOrder[i])].Value();
        unsigned char* buffer = input.Buffer.data();
        const unsigned offset = input.Meta->getOffset(&status, i);
        const unsigned nullOffset = input.Meta->getNullOffset(&status, i);
        const unsigned type = input.Meta->getType(&status, i) & ~1u;
        if (status.Failed())
          fail();
        if (value.IsNull() || value.IsEmpty()) {
          WriteAt<ISC_SHORT>(buffer, nullOffset, -1);
          continue;
        }
        WriteAt<ISC_SHORT>(buffer, nullOffset, 0);
        // The switch follows the built type, not the value's kind: a non-null value only reaches a
        // type the first pass set for it, and a BLOB parameter's value is its new blob id.
        switch (type) {
          case SQL_BLOB:
            WriteAt(buffer, offset, blobIds[i]);
            break;
          case SQL_VARYING:
            WriteAt<ISC_USHORT>(buffer, offset, static_cast<ISC_USHORT>(encoded[i].size()));
            // A VARCHAR in a message is a 2-byte length followed by the bytes.
            std::memcpy(buffer + offset + sizeof(ISC_USHORT), encoded[i].data(), encoded[i].size());
            break;
          case SQL_BOOLEAN:
            WriteAt<FB_BOOLEAN>(buffer, offset, value.AsBoolean() ? FB_TRUE : FB_FALSE);
            break;
          case SQL_LONG:
            WriteAt<ISC_LONG>(buffer, offset,
                              value.VarType() == TVarType::varBoolean ? (value.AsBoolean() ? 1 : 0)
                                                                      : value.AsInteger());
            break;
          case SQL_INT64:
            WriteAt<ISC_INT64>(buffer, offset, value.AsInt64());
            break;
          case SQL_DOUBLE:
            WriteAt<double>(buffer, offset, value.AsDouble());
            break;
          case SQL_TIMESTAMP: {
            ISC_TIMESTAMP stamp{};
            fib_detail::ToIscTimestamp(value.AsDateTime(), stamp.timestamp_date,
                                       stamp.timestamp_time);
            WriteAt(buffer, offset, stamp);
            break;
          }
          default:
            break;
        }
      }
    }

    // Only SELECT statements get a cursor; everything else, EXECUTE PROCEDURE included, runs with
    // execute.
    const bool returnsRows = statement.Type == isc_info_sql_stmt_select ||
                             statement.Type == isc_info_sql_stmt_select_for_upd;
    if (returnsRows) {
      statement.Cursor.Reset(statement.Handle->openCursor(
          &status, tra, input.Meta.get(), input.Buffer.empty() ? nullptr : input.Buffer.data(),
          statement.OutMeta.get(), 0));
      if (status.Failed())
        fail();
      FOpen = true;
      FEof = false;
      // The first row is fetched at once, so after ExecQuery the current row is the first result
      // row, or FEof is already true.
      FetchRow();
    } else {
      statement.Handle->execute(&status, tra, input.Meta.get(),
                                input.Buffer.empty() ? nullptr : input.Buffer.data(),
                                statement.OutCount > 0 ? statement.OutMeta.get() : nullptr,
                                statement.OutCount > 0 ? statement.OutBuffer.data() : nullptr);
      if (status.Failed())
        fail();
      const ISC_UINT64 affected = statement.Handle->getAffectedRecords(&status);
      // A failure to count rows is not an error; the count is reported as 0.
      FRowsAffected = status.Failed() ? 0 : static_cast<std::int64_t>(affected);
      if (statement.OutCount > 0) {
        FOpen = true;
        FEof = false;
        // The output values are already in OutBuffer. FetchRow without a cursor only decodes them,
        // and the flag makes the first Next end the result.
        statement.SingletonPending = true;
        FetchRow();
      }
    }
    success = true;
  } catch (const Exception&) {
    try {
      CloseLocked(false);
    } catch (const Exception&) {
      // The statement's own error is the one to report; the rollback failing adds nothing.
    }
    throw;
  }
  // A query left open keeps its transaction until Close, another ExecQuery or Unprepare; otherwise
  // the transaction is released now as a success.
  if (!FOpen && success)
    CloseLocked(true);
}

// Decodes the output buffer into FRow, first fetching into it when a cursor is open; at the end of
// a cursor, FEof is set and FRow emptied. Text becomes UTF-8, or bytes for OCTETS. Integers with a
// negative scale become doubles. Dates and times become date-times. Blobs are read in full.
void TpFIBQuery::FetchRow() {
  TpFIBDatabase& database = *FStatement->Database;
  TpFIBDatabase::Attachment& attachment = database.RequireAttachment();
  Statement& statement = *FStatement;
  Status status;
  if (statement.Cursor) {
    const int result = statement.Cursor->fetchNext(&status, statement.OutBuffer.data());
    if (result == Firebird::IStatus::RESULT_NO_DATA) {
      FEof = true;
      FRow.clear();
      return;
    }
    if (result != Firebird::IStatus::RESULT_OK)
      database.RaiseError(this, status.Vector());
  }
  Firebird::IMessageMetadata* meta = statement.OutMeta.get();
  const unsigned char* buffer = statement.OutBuffer.data();
  std::vector<Variant> row;
  row.reserve(statement.OutCount);
  for (unsigned i = 0; i < statement.OutCount; ++i) {
    const unsigned type = meta->getType(&status, i) & ~1u;
    const unsigned offset = meta->getOffset(&status, i);
    const unsigned nullOffset = meta->getNullOffset(&status, i);
    const int scale = meta->getScale(&status, i);
    const unsigned length = meta->getLength(&status, i);
    unsigned charSet = meta->getCharSet(&status, i);
    const int subType = meta->getSubType(&status, i);
    if (status.Failed())
      database.RaiseError(this, status.Vector());
    // Columns in NONE are decoded as the attachment's character set.
    if (charSet == fib_detail::csNone)
      charSet = attachment.CharSet;
    // SQL_NULL columns are null; for others, a nonzero null indicator marks a null value.
    if (type == SQL_NULL || ReadAt<ISC_SHORT>(buffer, nullOffset) != 0) {
      row.push_back(Variant::Null());
      continue;
    }
    auto text = [&](std::string_view bytes) -> Variant {
      if (charSet == fib_detail::csOctets)
        return Variant(TBytes(bytes.begin(), bytes.end()));
      return Variant(fib_detail::ToUtf8(bytes, charSet));
    };
    switch (type) {
      case SQL_TEXT:
        // CHAR values keep their full declared byte length, trailing padding included.
        row.push_back(text({reinterpret_cast<const char*>(buffer + offset), length}));
        break;
      case SQL_VARYING: {
        const auto size = ReadAt<ISC_USHORT>(buffer, offset);
        row.push_back(
            text({reinterpret_cast<const char*>(buffer + offset + sizeof(ISC_USHORT)), size}));
        break;
      }
      case SQL_SHORT: {
        const auto value = ReadAt<ISC_SHORT>(buffer, offset);
        row.push_back(scale < 0 ? Variant(Scaled(value, scale)) : Variant(std::int32_t{value}));
        break;
      }
      case SQL_LONG: {
        const auto value = ReadAt<ISC_LONG>(buffer, offset);
        row.push_back(scale < 0 ? Variant(Scaled(value, scale))
                                : Variant(static_cast<std::int32_t>(value)));
        break;
      }
      case SQL_INT64: {
        const auto value = ReadAt<ISC_INT64>(buffer, offset);
        row.push_back(scale < 0 ? Variant(Scaled(value, scale))
                                : Variant(static_cast<std::int64_t>(value)));
        break;
      }
      case SQL_FLOAT:
        row.push_back(Variant(static_cast<double>(ReadAt<float>(buffer, offset))));
        break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        row.push_back(Variant(ReadAt<double>(buffer, offset)));
        break;
      case SQL_TIMESTAMP: {
        const auto stamp = ReadAt<ISC_TIMESTAMP>(buffer, offset);
        row.push_back(
            Variant(fib_detail::FromIscTimestamp(stamp.timestamp_date, stamp.timestamp_time)));
        break;
      }
      case SQL_TYPE_DATE:
        // A DATE becomes a date-time whose time part is zero.
        row.push_back(Variant(fib_detail::FromIscTimestamp(ReadAt<ISC_DATE>(buffer, offset), 0)));
        break;
      case SQL_TYPE_TIME:
        row.push_back(Variant(fib_detail::FromIscTime(ReadAt<ISC_TIME>(buffer, offset))));
        break;
      case SQL_BOOLEAN:
        row.push_back(Variant(ReadAt<FB_BOOLEAN>(buffer, offset) != FB_FALSE));
        break;
      case SQL_BLOB: {
        ISC_QUAD id = ReadAt<ISC_QUAD>(buffer, offset);
        // The blob is read in the transaction that ran the statement.
        FbRef<Firebird::IBlob> blob(attachment.Handle->openBlob(
            &status, FUsedTransaction != nullptr ? FUsedTransaction->Handle() : nullptr, &id, 0,
            nullptr));
        // The pieces land straight in the value's buffer.
        std::size_t& lastSize = statement.LastBlobSizes[i];
        // For a first blob of 204,800 bytes, the buffer starts at 61,440 and grows to 122,880,
        // 245,760 and 491,520, is then cut to 204,800 and shrunk. The next blob from that column
        // starts at 266,240 and is read without growing.
        TBytes content(lastSize + kBlobChunk);
        std::size_t filled = 0;
        while (!status.Failed()) {
          // Grows only when less than a full piece is free, and at least doubles the size, so a
          // large blob is copied only a few times.
          if (content.size() - filled < kBlobChunk)
            content.resize(std::max<std::size_t>(filled + kBlobChunk, 2 * content.size()));
          unsigned got = 0;
          const int result = blob->getSegment(&status, kBlobChunk, content.data() + filled, &got);
          // Both a full segment and a partial one add their bytes; any other result, the end of
          // the blob included, stops the loop.
          if (result == Firebird::IStatus::RESULT_OK || result == Firebird::IStatus::RESULT_SEGMENT)
            filled += got;
          else
            break;
        }
        if (!status.Failed())
          blob->close(&status);
        if (status.Failed())
          database.RaiseError(this, status.Vector());
        blob.Release();  // closed: the interface is released
        content.resize(filled);
        // Room left by a larger blob before this one is given back.
        if (content.capacity() > filled + kBlobChunk)
          content.shrink_to_fit();
        // The next blob from this column starts with this size plus one piece.
        lastSize = filled;
        // Text blobs are converted like text columns; any other subtype is returned as bytes.
        if (subType == isc_blob_text)
          row.push_back(text({reinterpret_cast<const char*>(content.data()), content.size()}));
        else
          row.push_back(Variant(std::move(content)));
        break;
      }
      default:
        throw EFIBClientError(Format("Field %u has a type this layer cannot read (%u)", i, type));
    }
  }
  // FRow is replaced only after every column is decoded, so an exception leaves the previous row
  // in place.
  FRow = std::move(row);
}

// Moves to the next row under the database lock. For a singleton result the only row has been
// current since ExecQuery, so the first Next just ends it. A fetch error closes the query,
// releasing its transaction as a failure, and rethrows. At the end the query stays open with FEof
// set.
void TpFIBQuery::Next() {
  if (!FOpen)
    throw EFIBClientError("Query is not open");
  if (FEof)
    return;
  const std::lock_guard guard(FStatement->Database->Lock());
  FStatement->Database->Touch();
  if (FStatement->SingletonPending) {
    FStatement->SingletonPending = false;
    FEof = true;
    FRow.clear();
    return;
  }
  try {
    FetchRow();
  } catch (const Exception&) {
    CloseLocked(false);
    throw;
  }
}

// Moves the current row out instead of copying it. Afterwards FRow is empty, so another TakeRow
// throws and Fields reports an index out of range until Next fetches again.
std::vector<Variant> TpFIBQuery::TakeRow() {
  if (!FOpen || FEof || FRow.empty())
    throw EFIBClientError("No current record");
  return std::exchange(FRow, {});
}

// Matches case-insensitively; with duplicate names the first column wins, and -1 means none.
int TpFIBQuery::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < FFieldDefs.size(); ++i)
    if (SameText(FFieldDefs[i].Name, name))
      return static_cast<int>(i);
  return -1;
}

// Valid only on a current row: after ExecQuery or Next, and before the end is reached.
const Variant& TpFIBQuery::Fields(int index) const {
  if (!FOpen || FEof)
    throw EFIBClientError("No current record");
  if (index < 0 || index >= static_cast<int>(FRow.size()))
    throw EFIBClientError(Format("Field index out of range (%d)", index));
  return FRow[static_cast<std::size_t>(index)];
}

const Variant& TpFIBQuery::FieldByName(std::string_view name) const {
  const int index = FieldIndex(name);
  if (index < 0)
    throw EFIBClientError(Format("Field \"%s\" not found", std::string(name)));
  return Fields(index);
}

// Without a statement there is nothing to close on the server; only the flags are reset.
void TpFIBQuery::Close() {
  if (!FStatement || FStatement->Database == nullptr) {
    FOpen = false;
    FEof = true;
    return;
  }
  const std::lock_guard guard(FStatement->Database->Lock());
  CloseLocked(true);
}

// Ends the current result: the cursor is closed and dropped, any pending singleton row forgotten,
// the row cleared, and the transaction this execution acquired released with the success flag
// passed in. The prepared statement is kept for the next ExecQuery.
void TpFIBQuery::CloseLocked(bool success) {
  if (FStatement && FStatement->Cursor) {
    Status status;
    FStatement->Cursor->close(&status);
    if (!status.Failed())
      FStatement->Cursor.Release();  // a successful close releases the interface
    // Reset runs whether or not the close succeeded, so the next execution starts without a
    // cursor.
    FStatement->Cursor.Reset();
  }
  if (FStatement)
    FStatement->SingletonPending = false;
  FOpen = false;
  FEof = true;
  FRow.clear();
  // The exchange makes the release happen at most once per acquisition, even if CloseLocked runs
  // again.
  if (TpFIBTransaction* used = std::exchange(FUsedTransaction, nullptr))
    used->ReleaseImplicit(success);
}

// When graceful is false, the server calls are skipped and only the local references are dropped,
// as when the database is going away. In both cases the query is unregistered and FStatement
// destroyed.
void TpFIBQuery::FreeStatement(bool graceful) {
  if (!FStatement)
    return;
  Status status;
  if (FStatement->Cursor) {
    if (graceful) {
      FStatement->Cursor->close(&status);
      if (!status.Failed())
        FStatement->Cursor.Release();  // a successful close releases the interface
    }
    FStatement->Cursor.Reset();
  }
  if (FStatement->Handle && graceful) {
    status.Clear();
    FStatement->Handle->free(&status);
    if (!status.Failed())
      FStatement->Handle.Release();  // a successful free releases the interface
  }
  if (FStatement->Database != nullptr)
    FStatement->Database->UnregisterQuery(this);
  FStatement.reset();
}

// Unlike CloseLocked, this clears FUsedTransaction without releasing it; a caller that still owes
// a release takes the transaction out first, as the destructor does.
void TpFIBQuery::DropHandles(bool graceful) {
  FreeStatement(graceful);
  FOpen = false;
  FEof = true;
  FRow.clear();
  FUsedTransaction = nullptr;
}
