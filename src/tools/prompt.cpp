#include "tools/prompt.hpp"

#include <string>

namespace vesk::tools::prompt {

namespace {

constexpr std::string_view kGuide = R"(# `apply_patch`

The `patch` argument of `apply_patch` is a file-oriented diff: the envelope `*** Begin Patch` … `*** End Patch` around one or more file sections.

Each section starts with one of three headers:

- `*** Add File: <path>` creates a new file. Every following line is a `+` line holding the file's initial contents.
- `*** Delete File: <path>` removes an existing file. Nothing follows it.
- `*** Update File: <path>` patches an existing file in place.

An update may be followed at once by `*** Move to: <new path>` to rename the file, then by one or more hunks. A hunk opens with `@@`, optionally followed by the name of the enclosing function or class. Each hunk line starts with a space for context, `-` for a line to remove or `+` for a line to add.

Context: show three lines of context above and three below each change. When a change lies within three lines of the previous one, do not repeat the shared lines. When three lines do not identify the place, name the enclosing scope after `@@`, and repeat `@@` lines to narrow it down:

```
@@ class BaseClass
@@     def method():
 [3 lines of pre-context]
-[old line]
+[new line]
 [3 lines of post-context]
```

A hunk that matches the end of the file ends with `*** End of File`.

The full grammar:

```
Patch := Begin { FileOp } End
Begin := "*** Begin Patch" NEWLINE
End := "*** End Patch" NEWLINE
FileOp := AddFile | DeleteFile | UpdateFile
AddFile := "*** Add File: " path NEWLINE { "+" line NEWLINE }
DeleteFile := "*** Delete File: " path NEWLINE
UpdateFile := "*** Update File: " path NEWLINE [ MoveTo ] { Hunk }
MoveTo := "*** Move to: " newPath NEWLINE
Hunk := "@@" [ header ] NEWLINE { HunkLine } [ "*** End of File" NEWLINE ]
HunkLine := (" " | "-" | "+") text NEWLINE
```

An example adding, moving and deleting files:

```
*** Begin Patch
*** Add File: hello.txt
+Hello, world!
*** Update File: src/app.py
*** Move to: src/main.py
@@ def greet():
-    print("Hi")
+    print("Hello, world!")
*** Delete File: obsolete.txt
*** End Patch
```

Rules:

- Paths are relative to the workspace root.
- If any part of a patch fails, every file is left untouched, so there is no need to re-read files to check whether a patch landed. Only a kill of vesk while it renames the new files into place can leave a patch on some files and not others.
- Prefer `apply_patch` for a change that spans several files, and `edit` for a single exact replacement.
)";

}  // namespace

std::string_view apply_patch_guide() { return kGuide; }

std::vector<plugin_api::ContextFragment> BuiltinToolGuidance::contribute_turn_context(
    const plugin_api::ExtensionContext&) {
  return {plugin_api::ContextFragment{std::string(kGuideName), std::string(kGuide), kGuideOrder}};
}

}  // namespace vesk::tools::prompt
