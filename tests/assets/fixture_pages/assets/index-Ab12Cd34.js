import("./App-Xy98Zw76.js");console.log("entry");
