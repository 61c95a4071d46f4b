/*
 * Describes, as compile-time constants, how native callables take their arguments. Each make_spec
 * call gets a name, a parameter list in Python's notation, a style and, where needed, flags and a
 * second name. A slash ends the positional-only part, a bare star starts the keyword-only part,
 * and brackets mark optional parameters. The order in the list is the positional order, so moving
 * a name changes what existing calls mean. kAllSpecs is filled by hand, so a new constant must be
 * added there too or a walk over the table misses it.
 */
#pragma once
// The signatures of the native callables whose parameters have names. The parameter names are
// user-visible: they are the accepted keywords and appear in the argument-error texts.

#include "qor/interpreter/builtins/args/spec.hpp"

namespace qor::interp::sig {

using enum ArgStyle;

// ---- base64 ----
inline constexpr FromArgsSpec kA85decode =
    make_spec("a85decode", "b, *, [foldspaces], [adobe], [ignorechars]", Def);
// Everything after the star must be named, so a second positional argument does not fit. The
// options differ from those of a85decode: `adobe` is the only one in both lists.
inline constexpr FromArgsSpec kA85encode =
    make_spec("a85encode", "b, *, [foldspaces], [wrapcol], [pad], [adobe]", Def);
inline constexpr FromArgsSpec kB16decode = make_spec("b16decode", "s, [casefold]", Def);
inline constexpr FromArgsSpec kB16encode = make_spec("b16encode", "s", Def);
// Without a star the options can also be given by position, `casefold` second and `map01` third.
inline constexpr FromArgsSpec kB32decode = make_spec("b32decode", "s, [casefold], [map01]", Def);
inline constexpr FromArgsSpec kB32encode = make_spec("b32encode", "s", Def);
inline constexpr FromArgsSpec kB32hexdecode = make_spec("b32hexdecode", "s, [casefold]", Def);
inline constexpr FromArgsSpec kB32hexencode = make_spec("b32hexencode", "s", Def);
inline constexpr FromArgsSpec kB64decode = make_spec("b64decode", "s, [altchars], [validate]", Def);
inline constexpr FromArgsSpec kB64encode = make_spec("b64encode", "s, [altchars]", Def);
// The a85 and b85 entries call their input `b`, the other base64 entries `s`. The names are
// accepted keywords, so the two cannot be unified without breaking calls that use them.
inline constexpr FromArgsSpec kB85decode = make_spec("b85decode", "b", Def);
inline constexpr FromArgsSpec kB85encode = make_spec("b85encode", "b, [pad]", Def);
inline constexpr FromArgsSpec kDecodebytes = make_spec("decodebytes", "s", Def);
inline constexpr FromArgsSpec kEncodebytes = make_spec("encodebytes", "s", Def);
inline constexpr FromArgsSpec kStandardB64decode = make_spec("standard_b64decode", "s", Def);
inline constexpr FromArgsSpec kStandardB64encode = make_spec("standard_b64encode", "s", Def);
inline constexpr FromArgsSpec kUrlsafeB64decode = make_spec("urlsafe_b64decode", "s", Def);
inline constexpr FromArgsSpec kUrlsafeB64encode = make_spec("urlsafe_b64encode", "s", Def);
inline constexpr FromArgsSpec kZ85decode = make_spec("z85decode", "s", Def);
inline constexpr FromArgsSpec kZ85encode = make_spec("z85encode", "s", Def);

// ---- binascii ----
inline constexpr FromArgsSpec kA2bBase64 =
    make_spec("a2b_base64", "data, /, *, [strict_mode]", Positional);
// `data` stands before the slash and `newline` behind the star, so a call has exactly one
// positional argument and at most one keyword.
inline constexpr FromArgsSpec kB2aBase64 =
    make_spec("b2a_base64", "data, /, *, [newline]", Positional);
// Same parameters, style and flags as kHexlify; only the name differs, so a change to one belongs
// in the other as well.
inline constexpr FromArgsSpec kB2aHex =
    make_spec("b2a_hex", "data, [sep], [bytes_per_sep]", Positional, kCheckTotal);
// The qualified name is the fifth argument of make_spec, so the flags have to be written out as 0
// to reach it. The Tuple entries in this table each end with a slash and thus accept no parameter
// by keyword.
inline constexpr FromArgsSpec kCrc32 =
    make_spec("crc32", "data, [crc], /", Tuple, 0, "binascii.crc32");
inline constexpr FromArgsSpec kHexlify =
    make_spec("hexlify", "data, [sep], [bytes_per_sep]", Positional, kCheckTotal);

// ---- bytes ----
inline constexpr FromArgsSpec kBytes =
    make_spec("bytes", "[source], [encoding], [errors]", Keywords, kCheckTotal);
// Methods leave out their receiver: data.decode() is a call with no arguments, and `encoding` is
// the first position.
inline constexpr FromArgsSpec kBytesDecode =
    make_spec("decode", "[encoding], [errors]", Keywords, kCheckTotal);
// The tilde before a name occurs only here and in kPow, the two entries with kKeywordsUnsupported.
// Keep the marks and the flag together.
inline constexpr FromArgsSpec kBytesHex =
    make_spec("hex", "[~sep], [~bytes_per_sep]", Positional, kCheckTotal | kKeywordsUnsupported);
// No slash here, unlike kStrReplace, where `old` and `new` are positional-only and just `count`
// can be named.
inline constexpr FromArgsSpec kBytesReplace = make_spec("replace", "old, new, [count]", Keywords);
inline constexpr FromArgsSpec kBytesRsplit = make_spec("rsplit", "[sep], [maxsplit]", Keywords);
inline constexpr FromArgsSpec kBytesSplit = make_spec("split", "[sep], [maxsplit]", Keywords);
inline constexpr FromArgsSpec kBytesSplitlines = make_spec("splitlines", "[keepends]", Keywords);

// ---- collections.deque ----
inline constexpr FromArgsSpec kDequeIndex = make_spec("index", "value, [start], [stop], /", Tuple);
inline constexpr FromArgsSpec kDequeInsert = make_spec("insert", "index, item, /", Tuple);
// `n` is optional, so a call with no argument is valid; one with two is not.
inline constexpr FromArgsSpec kDequeRotate = make_spec("rotate", "[n], /", Tuple);
// `maxlen` may be second by position or named, so deque(x, 2) and deque(x, maxlen=2) bind alike.
inline constexpr FromArgsSpec kDeque = make_spec("deque", "[iterable], [maxlen]", Keywords);

// ---- dataclasses ----
inline constexpr FromArgsSpec kDataclassWrap = make_spec("dataclass.<locals>.wrap", "cls", Def);

// ---- dates and times ----
inline constexpr FromArgsSpec kDate =
    make_spec("function", "year, month, day", Anonymous, kCheckTotal);
// The leading star leaves no positional parameters: the fields to change have to be named, and all
// of them may be left out.
inline constexpr FromArgsSpec kDateReplace =
    make_spec("replace", "*, [year], [month], [day]", Keywords);
inline constexpr FromArgsSpec kDatetimeNow = make_spec("now", "[tz]", Keywords, kCheckTotal);
inline constexpr FromArgsSpec kStrftime = make_spec("strftime", "format", Positional, kCheckTotal);
inline constexpr FromArgsSpec kTimeIsoformat =
    make_spec("isoformat", "[timespec]", Positional, kCheckTotal);
// The first three bind by position in this order, so timedelta(1, 2, 3) means 1 day, 2 seconds and
// 3 microseconds. The other units must be named.
inline constexpr FromArgsSpec kTimedelta = make_spec(
    "timedelta",
    "[days], [seconds], [microseconds], *, [milliseconds], [minutes], [hours], [weeks]", Keywords);
// `offset` is required and comes first; a call with just a name does not fit.
inline constexpr FromArgsSpec kTimezone =
    make_spec("timezone", "offset, [name]", Positional, kCheckTotal);

// ---- dict ----
inline constexpr FromArgsSpec kDict = make_spec("dict", "[source], /, **kwargs", Keywords);
// The slash frees the word `source` for use as a key: d.update(source=1) puts it into **kwargs
// instead of binding the parameter.
inline constexpr FromArgsSpec kDictUpdate = make_spec("update", "[source], /, **kwargs", Keywords);

// ---- functools, int, iter, next, map, min, max, print, pow, reversed, round, str, sum, zip ----
inline constexpr FromArgsSpec kReduce =
    make_spec("reduce", "function, iterable, /, [initial]", Keywords, kCheckTotal);
// `x` is positional-only while `base` can be named: int("ff", base=16) fits, int(x="1") does not.
// Only this entry and kStr carry kArityText.
inline constexpr FromArgsSpec kInt =
    make_spec("int", "[x], /, [base]", Keywords, kCheckTotal | kArityText);
// Takes one or two arguments. Whether `sentinel` was given selects between Python's two forms of
// iter, so its absence has to stay distinguishable from a None passed for it.
inline constexpr FromArgsSpec kIter = make_spec("iter", "object, [sentinel], /", Tuple);
inline constexpr FromArgsSpec kNext = make_spec("next", "iterator, [default], /", Tuple);
// Two parameters stand before *args, so map(f) without an iterable is short by one; further
// iterables land in *args.
inline constexpr FromArgsSpec kMap =
    make_spec("map", "function, first_iterable, /, *args", Keywords);
// Names behind *args can only be given by keyword, so no bare star is needed. In max(a, b, key=f)
// both values go to *args.
inline constexpr FromArgsSpec kMax = make_spec("max", "*args, [key], [default]", Keywords);
inline constexpr FromArgsSpec kMin = make_spec("min", "*args, [key], [default]", Keywords);
inline constexpr FromArgsSpec kPrint =
    make_spec("print", "*args, [sep], [end], [file], [flush]", Keywords);
// `modulus` is the only optional parameter, so two or three arguments fit.
inline constexpr FromArgsSpec kPow =
    make_spec("pow", "~base, ~exp, [~modulus]", Positional, kCheckTotal | kKeywordsUnsupported);
inline constexpr FromArgsSpec kReversed = make_spec("reversed", "sequence, /", Tuple);
// `ndigits` is optional because in Python round(x) and round(x, 0) differ: for a float the first
// returns an int, the second a float.
inline constexpr FromArgsSpec kRound =
    make_spec("round", "number, [ndigits]", Positional, kCheckTotal);
// All three are optional, so str() fits. The list cannot express how `encoding` and `errors`
// depend on the type of `object`.
inline constexpr FromArgsSpec kStr =
    make_spec("str", "[object], [encoding], [errors]", Keywords, kCheckTotal | kArityText);
// Only `start` can be named: sum([1, 2], start=10) fits and gives 13, while naming `iterable` does
// not.
inline constexpr FromArgsSpec kSum =
    make_spec("sum", "iterable, /, [start]", Keywords, kCheckTotal);
// `strict` follows *args, so zip(a, b, True) treats True as a third iterable; the option has to be
// named.
inline constexpr FromArgsSpec kZip = make_spec("zip", "*args, [strict]", Keywords);
// Keyword-only throughout, so a comparison or key function passed by position does not fit.
inline constexpr FromArgsSpec kSort = make_spec("sort", "*, [key], [reverse]", Keywords);

// ---- itertools ----
inline constexpr FromArgsSpec kCompress =
    make_spec("compress", "data, selectors", Positional, kCheckTotal);
// Both are optional and ordered, so count(5) sets `start`; setting just the step requires its
// name.
inline constexpr FromArgsSpec kCount =
    make_spec("count", "[start], [step]", Positional, kCheckTotal);
inline constexpr FromArgsSpec kCycle = make_spec("cycle", "iterable, /", Tuple);
inline constexpr FromArgsSpec kDropwhile = make_spec("dropwhile", "callable, iterable, /", Tuple);
inline constexpr FromArgsSpec kFilterfalse =
    make_spec("filterfalse", "callable, iterable, /", Tuple);
// The names stay neutral because the meaning depends on the count: in islice(it, 5) `first` is the
// stop, in islice(it, 2, 5) it is the start and `second` the stop.
inline constexpr FromArgsSpec kIslice =
    make_spec("islice", "iterable, first, [second], [third], /", Tuple);
inline constexpr FromArgsSpec kPairwise = make_spec("pairwise", "iterable, /", Tuple);
inline constexpr FromArgsSpec kRepeat =
    make_spec("repeat", "object, [times]", Positional, kCheckTotal);
inline constexpr FromArgsSpec kStarmap = make_spec("starmap", "callable, iterable, /", Tuple);
inline constexpr FromArgsSpec kTakewhile = make_spec("takewhile", "callable, iterable, /", Tuple);

// ---- json ----
inline constexpr FromArgsSpec kJsonDumps = make_spec(
    "dumps", "obj, *, [indent], [sort_keys], [ensure_ascii], [allow_nan], [separators], [skipkeys]",
    Def, 0, "JSONEncoder.__init__");
inline constexpr FromArgsSpec kJsonLoads = make_spec("loads", "s", Def);

// ---- math ----
inline constexpr FromArgsSpec kIsclose =
    make_spec("isclose", "a, b, *, [rel_tol], [abs_tol]", Keywords);

// ---- os and pathlib ----
inline constexpr FromArgsSpec kFspath = make_spec("fspath", "path", Positional, kCheckTotal);
// `path` is optional, so listdir() is a valid call.
inline constexpr FromArgsSpec kListdir = make_spec("listdir", "[path]", Keywords, kCheckTotal);
// No star here, so makedirs("a/b", 0o755, True) binds `exist_ok` by position, which kMkdir does
// not offer for its own last parameter.
inline constexpr FromArgsSpec kMakedirs = make_spec("makedirs", "name, [mode], [exist_ok]", Def);
inline constexpr FromArgsSpec kMkdir = make_spec("mkdir", "path, [mode], *, [dir_fd]", Positional);
inline constexpr FromArgsSpec kRemove = make_spec("remove", "path, *, [dir_fd]", Positional);
// The two directory descriptors are keyword-only, so exactly two positional arguments fit.
// kReplace has the same list and should follow any change.
inline constexpr FromArgsSpec kRename =
    make_spec("rename", "src, dst, *, [src_dir_fd], [dst_dir_fd]", Positional);
inline constexpr FromArgsSpec kReplace =
    make_spec("replace", "src, dst, *, [src_dir_fd], [dst_dir_fd]", Positional);
inline constexpr FromArgsSpec kRmdir = make_spec("rmdir", "path, *, [dir_fd]", Positional);
inline constexpr FromArgsSpec kStat =
    make_spec("stat", "path, *, [dir_fd], [follow_symlinks]", Positional);
inline constexpr FromArgsSpec kUnlink = make_spec("unlink", "path, *, [dir_fd]", Positional);
// The path is the receiver and is not listed, so the first position is `mode`, whereas in kMkdir
// it is `path`.
inline constexpr FromArgsSpec kPathMkdir = make_spec("mkdir", "[mode], [parents], [exist_ok]", Def);

// ---- re ----
inline constexpr FromArgsSpec kReCompile = make_spec("compile", "pattern, [flags]", Def);
inline constexpr FromArgsSpec kReEscape = make_spec("escape", "pattern", Def);
inline constexpr FromArgsSpec kReFindall = make_spec("findall", "pattern, string, [flags]", Def);
inline constexpr FromArgsSpec kReFinditer = make_spec("finditer", "pattern, string, [flags]", Def);
inline constexpr FromArgsSpec kReFullmatch =
    make_spec("fullmatch", "pattern, string, [flags]", Def);
inline constexpr FromArgsSpec kReMatch = make_spec("match", "pattern, string, [flags]", Def);
inline constexpr FromArgsSpec kReSearch = make_spec("search", "pattern, string, [flags]", Def);
// `maxsplit` comes before `flags`, unlike the search functions, where `flags` is third. A flag
// passed third by position is thus taken as the split limit: re.I, whose value is 2, would allow
// two splits.
inline constexpr FromArgsSpec kReSplit =
    make_spec("split", "pattern, string, [maxsplit], [flags]", Def);
inline constexpr FromArgsSpec kMatchGroupdict =
    make_spec("groupdict", "[default]", Keywords, kCheckTotal);
// Neither `pattern` nor `flags` is listed, as both belong to the compiled object, so `string` is
// the first position.
inline constexpr FromArgsSpec kPatternSplit =
    make_spec("split", "string, [maxsplit]", Positional, kCheckTotal);
// `count` is third and optional; both `repl` and `string` are required, in that order.
inline constexpr FromArgsSpec kPatternSub =
    make_spec("sub", "repl, string, [count]", Positional, kCheckTotal);

// ---- str ----
inline constexpr FromArgsSpec kStrEncode =
    make_spec("encode", "[encoding], [errors]", Keywords, kCheckTotal | kExpectedAtMost);
inline constexpr FromArgsSpec kStrExpandtabs =
    make_spec("expandtabs", "[tabsize]", Keywords, kCheckTotal | kExpectedAtMost);
// The slash makes `old` and `new` positional-only, yet `count` can be named: s.replace("a", "b",
// count=1) fits.
inline constexpr FromArgsSpec kStrReplace =
    make_spec("replace", "old, new, /, [count]", Keywords, kExpectedAtMost);
inline constexpr FromArgsSpec kStrRsplit =
    make_spec("rsplit", "[sep], [maxsplit]", Keywords, kExpectedAtMost);
// Same list as kBytesSplit, but with kExpectedAtMost, a flag that only the str methods of this
// section carry. Both parameters are optional, so s.split(maxsplit=1) leaves `sep` unset.
inline constexpr FromArgsSpec kStrSplit =
    make_spec("split", "[sep], [maxsplit]", Keywords, kExpectedAtMost);
inline constexpr FromArgsSpec kStrSplitlines =
    make_spec("splitlines", "[keepends]", Keywords, kCheckTotal | kExpectedAtMost);

// ---- unicodedata ----
inline constexpr FromArgsSpec kIsNormalized =
    make_spec("is_normalized", "form, unistr, /", Tuple, 0, "unicodedata.is_normalized");
// `default` is optional and positional-only, so a fallback is passed as a plain second argument.
inline constexpr FromArgsSpec kUnicodeName =
    make_spec("name", "chr, [default], /", Tuple, 0, "unicodedata.name");
inline constexpr FromArgsSpec kNormalize =
    make_spec("normalize", "form, unistr, /", Tuple, 0, "unicodedata.normalize");

// Every signature above, for tests that check the whole table.
inline constexpr const FromArgsSpec* kAllSpecs[] = {
    &kA85decode,
    &kA85encode,
    &kB16decode,
    &kB16encode,
    &kB32decode,
    &kB32encode,
    &kB32hexdecode,
    &kB32hexencode,
    &kB64decode,
    &kB64encode,
    &kB85decode,
    &kB85encode,
    &kDecodebytes,
    &kEncodebytes,
    &kStandardB64decode,
    &kStandardB64encode,
    &kUrlsafeB64decode,
    &kUrlsafeB64encode,
    &kZ85decode,
    &kZ85encode,
    &kA2bBase64,
    &kB2aBase64,
    &kB2aHex,
    &kCrc32,
    &kHexlify,
    &kBytes,
    &kBytesDecode,
    &kBytesHex,
    &kBytesReplace,
    &kBytesRsplit,
    &kBytesSplit,
    &kBytesSplitlines,
    &kDequeIndex,
    &kDequeInsert,
    &kDequeRotate,
    &kDataclassWrap,
    &kDate,
    &kDateReplace,
    &kDatetimeNow,
    &kDeque,
    &kDict,
    &kDictUpdate,
    &kReduce,
    &kInt,
    &kIter,
    &kCompress,
    &kCount,
    &kCycle,
    &kDropwhile,
    &kFilterfalse,
    &kIslice,
    &kPairwise,
    &kRepeat,
    &kStarmap,
    &kTakewhile,
    &kJsonDumps,
    &kJsonLoads,
    &kSort,
    &kMap,
    &kIsclose,
    &kMax,
    &kMin,
    &kNext,
    &kFspath,
    &kListdir,
    &kMakedirs,
    &kMkdir,
    &kRemove,
    &kRename,
    &kReplace,
    &kRmdir,
    &kStat,
    &kUnlink,
    &kPathMkdir,
    &kPow,
    &kPrint,
    &kReCompile,
    &kReEscape,
    &kReFindall,
    &kReFinditer,
    &kReFullmatch,
    &kReMatch,
    &kMatchGroupdict,
    &kPatternSplit,
    &kPatternSub,
    &kReSearch,
    &kReSplit,
    &kReversed,
    &kRound,
    &kStr,
    &kStrEncode,
    &kStrExpandtabs,
    &kStrReplace,
    &kStrRsplit,
    &kStrSplit,
    &kStrSplitlines,
    &kStrftime,
    &kSum,
    &kTimeIsoformat,
    &kTimedelta,
    &kTimezone,
    &kIsNormalized,
    &kUnicodeName,
    &kNormalize,
    &kZip,
};

}  // namespace qor::interp::sig
