# Terraform: the extension's layer and a function that writes to an Amazon
# Managed Service for Prometheus workspace with SigV4 (no token). The
# function's code is the minimal handler shipped beside this file
# (function/app.py, zipped by the archive provider); point source_file at your
# own code. Build the layer of the function's architecture first:
#   make layer                 (from the repository's root; x86_64)
#   make layer ARCH=arm64      (for -var architecture=arm64)
#   cd docs/deploy && terraform init && terraform apply [-var architecture=arm64]

variable "region" {
  type    = string
  default = "eu-west-1"
}

variable "architecture" {
  type    = string
  default = "x86_64"
  validation {
    condition     = contains(["x86_64", "arm64"], var.architecture)
    error_message = "architecture is x86_64 or arm64."
  }
}

locals {
  # make layer names the arm64 zip after the machine (aarch64).
  layer_zip = "${path.module}/../../dist/zelkor-extension-${var.architecture == "arm64" ? "aarch64" : "x86_64"}.zip"
}

data "archive_file" "function" {
  type        = "zip"
  source_file = "${path.module}/function/app.py"
  output_path = "${path.module}/build/function.zip"
}

provider "aws" {
  region = var.region
}

resource "aws_prometheus_workspace" "metrics" {
  alias = "lambda-metrics"
}

resource "aws_lambda_layer_version" "extension" {
  layer_name               = var.architecture == "arm64" ? "zelkor-extension-arm64" : "zelkor-extension"
  filename                 = local.layer_zip
  source_code_hash         = filebase64sha256(local.layer_zip)
  compatible_architectures = [var.architecture]
}

data "aws_iam_policy_document" "assume" {
  statement {
    actions = ["sts:AssumeRole"]
    principals {
      type        = "Service"
      identifiers = ["lambda.amazonaws.com"]
    }
  }
}

resource "aws_iam_role" "function" {
  name               = "my-function-role"
  assume_role_policy = data.aws_iam_policy_document.assume.json
}

resource "aws_iam_role_policy_attachment" "logs" {
  role       = aws_iam_role.function.name
  policy_arn = "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole"
}

resource "aws_iam_role_policy" "remote_write" {
  name = "zelkor-extension-remote-write"
  role = aws_iam_role.function.id
  policy = jsonencode({
    Version = "2012-10-17"
    Statement = [{
      Effect   = "Allow"
      Action   = "aps:RemoteWrite"
      Resource = aws_prometheus_workspace.metrics.arn
    }]
  })
}

resource "aws_lambda_function" "function" {
  function_name    = "my-function"
  role             = aws_iam_role.function.arn
  runtime          = "python3.12"
  handler          = "app.handler"
  filename         = data.archive_file.function.output_path
  source_code_hash = data.archive_file.function.output_base64sha256
  architectures    = [var.architecture]
  memory_size      = 256
  layers           = [aws_lambda_layer_version.extension.arn]

  environment {
    variables = {
      ZELKOR_REMOTE_WRITE_URL = "${aws_prometheus_workspace.metrics.prometheus_endpoint}remote_write"
      ZELKOR_AUTH             = "sigv4"
      ZELKOR_LABELS           = "env=prod,team=payments"
    }
  }
}
