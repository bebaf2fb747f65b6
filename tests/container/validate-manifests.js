// Validates Kubernetes manifests offline against Kubernetes' own schemas, as
// the kubernetes-models package carries them:
//
//   node validate-manifests.js FILE.yaml...
//
// Every document of every file must be of a kind the schemas know, and
// valid.  Prints one line per document and exits with status 1 if any is
// not.
"use strict";
const fs = require("fs");
const yaml = require("js-yaml");

let faults = 0;
for (const file of process.argv.slice(2)) {
  let documents;
  try {
    documents = yaml.loadAll(fs.readFileSync(file, "utf8"));
  } catch (error) {
    console.log(`${file}: ${error.message}`);
    faults++;
    continue;
  }
  for (const document of documents) {
    if (document === null) continue;
    const what = `${file}: ${document.kind} ${document.metadata && document.metadata.name}`;
    try {
      // apps/v1 is found under apps/v1, the core group's v1 under v1.
      const model = require(`kubernetes-models/${document.apiVersion}/${document.kind}`);
      const Kind = model[document.kind];
      new Kind(document).validate();
      console.log(`${what}: valid`);
    } catch (error) {
      console.log(`${what}: ${error.message.split("\n")[0]}`);
      faults++;
    }
  }
}
process.exit(faults ? 1 : 0);
