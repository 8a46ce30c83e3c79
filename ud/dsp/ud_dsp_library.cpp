// The driver, pipeline, adaptor and kernel executer sources join this library
// as they are built; until then it carries only its link dependencies.
